// The built tavio-code program, started as a user would, on a private X server with a window
// manager (with_xvfb.sh --wm). Each test runs a copy of the program in a fresh folder so that
// what lies beside it (a stub agent, the real agent, nothing) is under the test's control.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "lib/assets.hpp"
#include "support.hpp"

extern char** environ;

namespace tavio::shell {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_report;
using testing::TempDir;

const std::string START_LINE = "[Tavio Code] Agent sidecar started on port 8083\n";

// A started program with its output collected on threads.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& cwd) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      ::close(err[0]);
      return;
    }
    out_reader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
  }

  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait_for_exit(std::chrono::seconds(30));
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  pid_t pid() const { return pid_; }
  bool running() {
    poll();
    return pid_ > 0 && !exited_;
  }

  // True once the program has ended and its output is complete.
  bool wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!eventually([&] { return !running(); }, limit)) return false;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return true;
  }
  int exit_status() const {
    if (pid_ <= 0) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static void collect(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fd);
  }
  void poll() {
    if (pid_ <= 0 || exited_) return;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// Runs an X tool and returns its standard output; the tool is killed after `limit`.
std::string tool(const std::vector<std::string>& argv, int* status = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Child c(argv, {}, fs::current_path());
  if (!c.wait_for_exit(limit)) {
    ADD_FAILURE() << argv[0] << " did not finish";
    return {};
  }
  if (status != nullptr) *status = c.exit_status();
  return c.out();
}

bool alive(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && stat.size() > close_paren + 2 && stat[close_paren + 2] != 'Z';
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

Geometry geometry(const std::string& window) {
  const std::string info = tool({"xwininfo", "-id", window});
  auto field = [&](const char* name) {
    std::smatch m;
    const std::regex re(std::string(name) + ":\\s*(-?\\d+)");
    return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"),
          info.find("Map State: IsViewable") != std::string::npos};
}

// Share of the pixels of a binary PPM screenshot whose brightness differs by more than 100
// (of 255) from the picture's median brightness; 0 for an unreadable file.
double fraction_standing_out(const fs::path& ppm) {
  const std::string data = testing::read_file(ppm);
  std::istringstream in(data);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  in.get();
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (magic != "P6" || maxval != 255 || pixels == 0 || data.size() - in.tellg() < pixels * 3) return 0;
  const auto* rgb = reinterpret_cast<const unsigned char*>(data.data() + in.tellg());
  std::vector<int> luma(pixels);
  std::array<std::size_t, 256> histogram{};
  for (std::size_t i = 0; i < pixels; ++i) {
    luma[i] = (rgb[3 * i] * 299 + rgb[3 * i + 1] * 587 + rgb[3 * i + 2] * 114) / 1000;
    ++histogram[luma[i]];
  }
  int median = 0;
  for (std::size_t seen = 0; median < 255 && (seen += histogram[median]) < pixels / 2;) ++median;
  std::size_t out = 0;
  for (int l : luma) out += std::abs(l - median) > 100 ? 1 : 0;
  return static_cast<double>(out) / static_cast<double>(pixels);
}

// The response to GET /health on loopback, or "" when nothing answers.
std::string get_health(int port) {
  return testing::loopback_exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", true);
}

// Processes whose program is `exe`.
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe && alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    fs::create_directories(bin());
    fs::create_directories(work());
    for (const char* d : {"home", "data", "cache", "config"}) fs::create_directories(dir_.path() / d);
    env_ = {
        {"HOME", (dir_.path() / "home").string()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"TAVIO_STUB_REPORT", report().string()},
        {"TAVIO_STUB_MARKER", "from-the-shell"},
    };
  }
  ~ProgramTest() override {
    // The agents these tests leave running on purpose are ended here.
    for (const fs::path& agent : {bin() / "tavio-agent"}) {
      for (pid_t pid : processes_of(agent)) ::kill(pid, SIGKILL);
    }
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path report() const { return dir_.path() / "agent-report"; }

  // Puts `shell` into the scratch folder as tavio-code and, unless empty, `agent` beside it
  // as tavio-agent.
  void install(const fs::path& shell, const fs::path& agent = {}) {
    fs::copy_file(shell, bin() / "tavio-code", fs::copy_options::overwrite_existing);
    if (!agent.empty()) fs::copy_file(agent, bin() / "tavio-agent", fs::copy_options::overwrite_existing);
  }

  std::unique_ptr<Child> start(const std::string& program = "tavio-code") {
    auto c = std::make_unique<Child>(std::vector<std::string>{(bin() / program).string()}, env_, work());
    EXPECT_GT(c->pid(), 0);
    return c;
  }

  // The visible window of a program, by process id; "" when none shows up.
  std::string window_of(Child& c) {
    std::string id;
    eventually([&] {
      if (!c.running()) return true;
      const std::string found = tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(c.pid())});
      id = found.substr(0, found.find('\n'));
      return !id.empty();
    });
    return id;
  }

  void close_window(const std::string& window) {
    int status = -1;
    tool({"wmctrl", "-i", "-c", window}, &status);
    EXPECT_EQ(status, 0);
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProgramTest, StartsTheAgentOncePrintsOnlyTheStartLineAndLeavesItRunning) {
  install(SHELL_PROGRAM, SHELL_STUB_AGENT);
  env_["TAVIO_STUB_STAY"] = "1";
  auto shell = start();
  const std::string window = window_of(*shell);
  ASSERT_FALSE(window.empty()) << shell->err();

  // The stub gets through its megabyte on each stream only because the shell drains both.
  ASSERT_TRUE(eventually([&] { return read_report(report()).count("wrote") > 0; })) << testing::read_file(report());
  const auto r = read_report(report());
  EXPECT_EQ(r.at("argc"), "1");
  EXPECT_EQ(r.at("argv0"), (bin() / "tavio-agent").string());
  EXPECT_EQ(r.at("cwd"), work().string());
  EXPECT_EQ(r.at("marker"), "from-the-shell");
  EXPECT_EQ(r.at("stdin"), "eof");
  EXPECT_EQ(r.at("wrote"), "ok");
  const pid_t agent = std::stoi(r.at("pid"));

  close_window(window);
  ASSERT_TRUE(shell->wait_for_exit());
  EXPECT_EQ(shell->exit_status(), 0) << shell->err();
  EXPECT_EQ(shell->out(), START_LINE);
  EXPECT_EQ(shell->err().find("stub-agent"), std::string::npos);
  // Started once, never signalled: still running after the shell is gone.
  const std::string lines = testing::read_file(report());
  EXPECT_EQ(lines.find("pid="), lines.rfind("pid="));
  EXPECT_TRUE(alive(agent));
}

TEST_F(ProgramTest, WithoutAgentStartUpStopsWithTheSpawnError) {
  install(SHELL_PROGRAM);
  auto shell = start();
  ASSERT_TRUE(shell->wait_for_exit());
  EXPECT_NE(shell->exit_status(), 0);
  EXPECT_EQ(shell->out(), "");
  EXPECT_EQ(shell->err(),
            "failed to spawn tavio-agent sidecar: " + (bin() / "tavio-agent").string() + ": No such file or directory\n");
}

TEST_F(ProgramTest, WithoutDisplayRunningFails) {
  install(SHELL_PROGRAM, SHELL_STUB_AGENT);
  env_["DISPLAY"] = "";
  auto shell = start();
  ASSERT_TRUE(shell->wait_for_exit());
  EXPECT_EQ(shell->exit_status(), 1);
  EXPECT_EQ(shell->out(), "");
  EXPECT_EQ(shell->err().rfind("error while running Tavio Code: ", 0), 0u) << shell->err();
  EXPECT_FALSE(fs::exists(report()));
}

TEST_F(ProgramTest, AnAgentThatExitsAtOnceLeavesTheWindowUp) {
  install(SHELL_PROGRAM, SHELL_STUB_AGENT);
  env_["TAVIO_STUB_BYTES"] = "0";
  auto shell = start();
  const std::string window = window_of(*shell);
  ASSERT_FALSE(window.empty()) << shell->err();
  ASSERT_TRUE(eventually([&] { return read_report(report()).count("wrote") > 0; }));
  const pid_t agent = std::stoi(read_report(report()).at("pid"));
  ASSERT_TRUE(eventually([&] { return !alive(agent); }));

  EXPECT_TRUE(shell->running());
  EXPECT_TRUE(geometry(window).viewable);
  close_window(window);
  ASSERT_TRUE(shell->wait_for_exit());
  EXPECT_EQ(shell->exit_status(), 0);
  EXPECT_EQ(shell->out(), START_LINE);
}

TEST_F(ProgramTest, AContextThatCannotBeBuiltEndsWithStatus101) {
  install(SHELL_NO_ENTRY_PROGRAM, SHELL_STUB_AGENT);
  auto shell = start();
  ASSERT_TRUE(shell->wait_for_exit());
  EXPECT_EQ(shell->exit_status(), 101);
  EXPECT_EQ(shell->out(), "");
  EXPECT_EQ(shell->err(), "failed to create the application context: the embedded UI has no /index.html\n");
  EXPECT_FALSE(fs::exists(report()));  // the agent was not started
}

// The real program's window: size, limits, position, identity, and the sign-in screen of the
// embedded UI (the screenshot is kept in the build tree).
TEST_F(ProgramTest, WindowShowsTheSignInScreenAtItsConfiguredGeometry) {
  const auto& ui = ui_assets();
  const auto entry = serve_asset(ui, "/index.html");
  ASSERT_TRUE(entry.has_value());
  ASSERT_NE(entry->body.find("id=\"tavio-root\""), std::string::npos)
      << "this build embeds the page shown when the UI could not be built";

  install(SHELL_PROGRAM, SHELL_STUB_AGENT);
  env_["TAVIO_STUB_STAY"] = "1";
  auto shell = start();
  const std::string window = window_of(*shell);
  ASSERT_FALSE(window.empty()) << shell->err();

  const Geometry g = geometry(window);
  EXPECT_TRUE(g.viewable);
  EXPECT_EQ(g.width, 1400);
  EXPECT_EQ(g.height, 900);
  // Centred on the 1920 x 1080 screen, give or take the frame the window manager adds.
  const std::string extents = tool({"xprop", "-id", window, "_NET_FRAME_EXTENTS"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(extents, m, std::regex(R"((\d+), (\d+), (\d+), (\d+))"))) << extents;
  const int frame_width = std::stoi(m[1]) + std::stoi(m[2]), frame_height = std::stoi(m[3]) + std::stoi(m[4]);
  EXPECT_NEAR(g.x + g.width / 2, 960, frame_width + 1);
  EXPECT_NEAR(g.y + g.height / 2, 540, frame_height + 1);

  const std::string props = tool({"xprop", "-id", window, "WM_NORMAL_HINTS", "_NET_WM_NAME", "_NET_WM_ICON"});
  EXPECT_NE(props.find("program specified minimum size: 900 by 600"), std::string::npos) << props;
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Tavio Code\""), std::string::npos) << props;
  EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos);
  EXPECT_EQ(tool({"xdotool", "getactivewindow"}), window + "\n");

  // The screenshot, compared with a blank window: the picture counts as drawn once enough
  // pixels stand out from its dominant colour (text, fields, buttons; a bare background or an
  // empty window has none).
  const fs::path shot = fs::path(SHELL_ARTIFACTS) / "sign-in.ppm";
  fs::create_directories(shot.parent_path());
  double standing_out = 0;
  const bool drawn = eventually([&] {
    tool({"import", "-window", window, "-depth", "8", "ppm:" + shot.string()});
    standing_out = fraction_standing_out(shot);
    return standing_out > 0.002;
  }, std::chrono::seconds(90));
  tool({"convert", shot.string(), "png:" + (fs::path(SHELL_ARTIFACTS) / "sign-in.png").string()});
  fs::remove(shot);
  EXPECT_TRUE(drawn) << "share of pixels standing out from a blank window: " << standing_out;

  // It cannot be made smaller than 900 x 600: the window manager holds it at the minimum.
  tool({"xdotool", "windowsize", window, "500", "300"});
  ASSERT_TRUE(eventually([&] { return geometry(window).width != 1400; }));
  const Geometry small = geometry(window);
  EXPECT_EQ(small.width, 900);
  EXPECT_EQ(small.height, 600);

  close_window(window);
  ASSERT_TRUE(shell->wait_for_exit());
  EXPECT_EQ(shell->exit_status(), 0);
}

TEST_F(ProgramTest, RealAgentOutlivesTheShellAndStillAnswersHealth) {
  if (!fs::exists(SHELL_AGENT_PROGRAM)) GTEST_SKIP() << "tavio-agent is not built";
  install(SHELL_PROGRAM, SHELL_AGENT_PROGRAM);
  const int port = testing::free_loopback_port();
  env_["AGENT_PORT"] = std::to_string(port);
  auto shell = start();
  const std::string window = window_of(*shell);
  ASSERT_FALSE(window.empty()) << shell->err();
  ASSERT_TRUE(eventually([&] { return get_health(port).rfind("HTTP/1.1 200", 0) == 0; }))
      << "the agent started by the shell does not answer on port " << port;

  close_window(window);
  ASSERT_TRUE(shell->wait_for_exit());
  EXPECT_EQ(shell->exit_status(), 0) << shell->err();
  EXPECT_EQ(shell->out(), START_LINE);

  // With the shell gone its output pipes have no reader; the agent keeps serving.
  for (int i = 0; i < 5; ++i) {
    const std::string health = get_health(port);
    EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << "request " << i << ": " << health;
  }
  EXPECT_EQ(processes_of(bin() / "tavio-agent").size(), 1u);
}

}  // namespace
}  // namespace tavio::shell
