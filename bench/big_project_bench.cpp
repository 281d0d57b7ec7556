// big_project_bench: a big project through the real agent program, side by side with find and
// rg -i, while a second client measures how long it waits for quick answers.
//
//   big_project_bench AGENT_BINARY [--dir DIR] [--files N] [--folders N] [--runs N]
//
// It generates (once, kept in DIR) a project of N files in N folders, starts AGENT_BINARY on a
// free port with a home folder of its own and a scripted chat service in this process, and then:
//   idle      the agent's resident memory at rest;
//   browse    a client opens the project (browse_files until file_tree), against find listing
//             the same entries with their sizes; then the file watcher adds its watches;
//   grep      grep_search called by a scripted model turn, from the call's start to its
//             result, against rg -i over the same tree (a word and a regular expression);
//   long      eight long programs (/run and /test) on other connections;
//   release   the busy clients leave: resident memory each 250 ms for 5 s.
// All along, a probe client asks for /health and a small view_file in turn every 5 ms; for each
// phase its longest and 99th-percentile waits are printed. Peak memory is the kernel's high-water
// mark of the agent process.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/scripted_chat_server.hpp"

namespace fs = std::filesystem;
namespace t = tavio::testing;
using tavio::json;
using Clock = std::chrono::steady_clock;

// Handed to posix_spawnp in time_command, so find and rg run with this process's environment,
// while the agent gets just the short list built in Agent's constructor.
extern char** environ;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order of runs alone. An even count gives the upper
// of the two middle values: with 4 figures it is index 2, the third smallest. No figures give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the project ----

std::string source_text(unsigned i) {
  std::string s = "# module " + std::to_string(i) + "\nimport os\n\n";
  // Between 2 and 13 functions, so file sizes vary: module 13 gets 2 + 1 = 3. The text depends on
  // i alone, so the same sizes give the same project again.
  const unsigned functions = 2 + i % 12;
  for (unsigned f = 0; f < functions; ++f) {
    s += "def handle_" + std::to_string(i) + "_" + std::to_string(f) + "(request, value=" + std::to_string(f) +
         "):\n    \"\"\"Answers the request with its value.\"\"\"\n    return request.respond(value * " +
         std::to_string(i % 97) + ")\n\n";
  }
  return s;
}

// N files in F folders: pkg*/mod*/sub* leaves, each holding N/F files.
void generate(const fs::path& root, unsigned files, unsigned folders) {
  // 200000 files in 20000 folders makes 10 per folder. With fewer files than folders the division
  // gives 0 and the minimum of 1 applies; the loops then end once enough files are made.
  const unsigned per = std::max(1u, files / folders);
  unsigned made = 0;
  for (unsigned d = 0; d < folders && made < files; ++d) {
    // The parts are the digits of d, so no two folders share a path: 12345 becomes
    // pkg12/mod3/sub45.
    const fs::path dir = root / ("pkg" + std::to_string(d / 1000)) / ("mod" + std::to_string(d / 100 % 10)) /
                         ("sub" + std::to_string(d % 100));
    fs::create_directories(dir);
    for (unsigned k = 0; k < per && made < files; ++k, ++made) {
      std::ofstream(dir / ("file_" + std::to_string(k) + ".py")) << source_text(made);
    }
  }
}

// ---- the agent program ----

unsigned short free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose one at bind; getsockname then reads the choice. The
  // socket is closed before returning so that the agent can bind that port itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Owns the agent process. The constructor returns once /health answers 200 and otherwise ends the
// benchmark, so code holding an Agent can connect at once.
struct Agent {
  pid_t pid = -1;
  unsigned short port = 0;

  Agent(const std::string& binary, const fs::path& home, const fs::path& log, const std::string& proxy_url) {
    port = free_port();
    // This is the agent's whole environment, not an addition to the inherited one. HOME keeps its
    // state apart from the user's, and PROXY_URL leads it to the scripted chat service.
    std::vector<std::string> env_strings = {"HOME=" + home.string(), "AGENT_PORT=" + std::to_string(port),
                                            "PROXY_URL=" + proxy_url, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // The pointers refer into env_strings, so that vector must be complete by now and must outlive
    // the spawn; growing it later could move the strings.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = binary;
    char* argv[] = {bin.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters beyond tidiness: main counts lines in this log, and lines left by an earlier
    // run would be counted too. Standard error joins the same file, which requires descriptor 1 to
    // be opened first.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", bin.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Up to 500 tries with 20 ms between them, about 10 s of sleeping. A refused connection throws
    // while the agent is still starting, so exceptions here just mean another try.
    for (int i = 0; i < 500; ++i) {
      try {
        if (t::http_request(port, t::http::verb::get, "/health").status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "the agent did not answer /health\n");
    std::exit(1);
  }
  // Waits for the process to exit after asking it to stop, so none is left behind as a zombie.
  ~Agent() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // VmRSS or VmHWM in MiB.
  double memory(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // Callers pass the name with its colon, such as "VmRSS:". The match must be at the line's
      // start; the offset skips the name and the tab after it, and atof stops before the unit.
      // 204800 kB gives 200.
      if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
    }
    // Reached when the status file cannot be read or has no such field, so a 0 in the output means
    // no figure.
    return 0;
  }
};

// ---- the probe ----

class Probe {
 public:
  Probe(unsigned short port, const fs::path& small) : port_(port), small_(small) {
    // Started in the body, when the members that run() uses have been initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~Probe() {
    // The flag is looked at between rounds, so the join lasts until the answers already awaited
    // have arrived.
    done_ = true;
    thread_.join();
  }
  // Names come back in each run of main's loops. Their samples are pooled under one name, and
  // order_ keeps the place of first use so the table follows the course of the benchmark.
  void phase(const std::string& name) {
    std::lock_guard lock(mu_);
    phase_ = name;
    if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  }
  void print() {
    // The probe thread is still running while the table is printed; holding the lock keeps it out
    // of the maps, and it waits in record() meanwhile.
    std::lock_guard lock(mu_);
    std::printf("\nWaits of the probe client (ms): /health and a small view_file, one every 5 ms\n");
    std::printf("  %-10s %8s %8s %8s   %8s %8s %8s\n", "phase", "n", "health99", "max", "n", "view99", "max");
    for (const auto& name : order_) {
      auto& h = health_[name];
      auto& v = view_[name];
      std::sort(h.begin(), h.end());
      std::sort(v.begin(), v.end());
      // 200 samples give index 198, the second largest. Up to 100 samples the index is the last
      // one, so the 99th percentile equals the maximum.
      const auto p99 = [](const std::vector<double>& x) { return x.empty() ? 0 : x[x.size() * 99 / 100]; };
      std::printf("  %-10s %8zu %8.2f %8.2f   %8zu %8.2f %8.2f\n", name.c_str(), h.size(), p99(h),
                  h.empty() ? 0 : h.back(), v.size(), p99(v), v.empty() ? 0 : v.back());
    }
  }

 private:
  void run() {
    t::WsClient c(port_);
    // Opens the small folder first, because the view_file requests below name a.txt without a
    // folder. Waiting for the tree keeps that setup out of the samples.
    c.send(json{{"type", "browse_files"}, {"path", small_.string()}});
    c.recv_type("file_tree");
    while (!done_) {
      auto start = Clock::now();
      t::http_request(port_, t::http::verb::get, "/health");
      record(health_, ms_since(start));
      // Restarted so that the view_file wait includes neither the health request nor time spent on
      // the lock in record().
      start = Clock::now();
      c.send(json{{"type", "view_file"}, {"path", "a.txt"}});
      c.recv_type("file_content");
      record(view_, ms_since(start));
      // A round starts after the previous answers have come, so the real period is both waits plus
      // 5 ms. A stall therefore shows as one long sample and a lower count, not as a queue of late
      // ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void record(std::map<std::string, std::vector<double>>& into, double ms) {
    std::lock_guard lock(mu_);
    // A sample is filed under the phase current when its answer arrives, so a wait that spans a
    // change of phase counts for the later one.
    into[phase_].push_back(ms);
  }

  unsigned short port_;
  fs::path small_;
  // Atomic because the destructor sets it while run() reads it without the lock; mu_ guards the
  // phase, its order and the samples.
  std::atomic<bool> done_{false};
  std::mutex mu_;
  // Holds samples taken before main's first call of phase(); it is listed in order_ from the
  // outset so that they are printed too.
  std::string phase_ = "start";
  std::vector<std::string> order_{"start"};
  std::map<std::string, std::vector<double>> health_, view_;
  std::thread thread_;
};

// ---- outside programs ----

// Wall time of a command with its output thrown away.
double time_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The spawn call wants writable char pointers, so they are taken from a copy that lives until
  // the command has ended.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const auto start = Clock::now();
  // Searches PATH for the program and gives -1 if it cannot be started. The exit status is not
  // examined, so rg finding nothing, which it reports as 1, is still timed.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ms_since(start);
}

json tool_step(const std::string& name, const json& args) {
  // The arguments are dumped to a string first, since the chat-completions format carries them as
  // JSON text inside the JSON.
  return t::tool_calls_step(json::array({json{{"name", name}, {"arguments", args.dump()}}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: big_project_bench AGENT_BINARY [--dir DIR] [--files N] [--folders N] [--runs N]\n");
    return 2;
  }
  const std::string agent_binary = fs::absolute(argv[1]).string();
  fs::path dir = "/tmp/tavio-big-bench";
  unsigned files = 200000, folders = 20000;
  int runs = 3;
  // Options are read as name and value pairs. An unknown name is passed over with its value, and a
  // last name without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--files") files = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (a == "--folders") folders = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  tavio::logger().set_level(spdlog::level::warn);
  // The sizes are part of the name, so projects of different sizes can be kept side by side in
  // DIR.
  const fs::path project = dir / ("project-" + std::to_string(files) + "-" + std::to_string(folders));
  const fs::path small = dir / "small";
  const fs::path ready = project / ".ready";
  // The marker is written after the last file. An interrupted generation lacks it, and the partial
  // tree is then removed and made again.
  if (!fs::exists(ready)) {
    std::printf("Generating %u files in %u folders in %s ...\n", files, folders, project.c_str());
    fs::remove_all(project);
    generate(project, files, folders);
    std::ofstream(ready) << "ok\n";
  }
  fs::create_directories(small);
  std::ofstream(small / "a.txt") << "alpha\n";
  // Starts the agent without settings or history from an earlier run.
  fs::remove_all(dir / "home");
  fs::create_directories(dir / "home");
  std::printf("Project %s; %u processors, load %s\n", project.c_str(), std::thread::hardware_concurrency(),
              [] {
                std::ifstream in("/proc/loadavg");
                std::string l;
                std::getline(in, l);
                // Cuts at the third space, which leaves the three averages: "0.52 0.58 0.59 1/389
                // 1234" becomes "0.52 0.58 0.59".
                return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
              }()
                  .c_str());
  std::printf("Warming the page cache ...\n");
  // The pattern has to be one that is absent: with -q, rg stops at its first match and would leave
  // most files unread.
  time_command({"rg", "-i", "-q", "tavio_no_such_symbol", project.string()});

  t::ScriptedChatServer chat;
  const fs::path log = dir / "agent.log";
  Agent agent(agent_binary, dir / "home", log, chat.url());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cold = agent.memory("VmRSS:");
  {
    // A first small session (a folder, one turn) pages in the code every later figure has.
    t::WsClient first(agent.port);
    first.send(json{{"type", "browse_files"}, {"path", small.string()}});
    first.recv_type("file_tree");
    // Queued before the message goes out, so the script has its answer when the agent asks the
    // model.
    chat.add_step(json{{"content", "hello"}});
    first.send(json{{"type", "message"}, {"content", "hi"}, {"project_path", small.string()}});
    first.recv_type("done");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle = agent.memory("VmRSS:");
  const double idle_anon = agent.memory("RssAnon:");

  // Declared after the agent and the chat service, so it is destroyed before them: the probe
  // thread ends while the agent still answers, and the agent stops before its chat service does.
  Probe probe(agent.port, small);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // browse, against find
  const std::vector<std::string> find_cmd = {"find", project.string(), "-mindepth", "1", "-maxdepth", "5", "(",
                                             "-name", ".*", "-o", "-name", "vendor", "-o", "-name", "node_modules",
                                             "-o", "-name", "__pycache__", ")", "-prune", "-o", "-printf", "%p %s\\n"};
  std::vector<double> browse_ms, find_ms, watch_ms;
  auto client = std::make_unique<t::WsClient>(agent.port);
  std::size_t tree_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    probe.phase("browse");
    auto start = Clock::now();
    client->send(json{{"type", "browse_files"}, {"path", (r % 2 ? small : project).string()}});
    if (r % 2) {  // alternate with a small folder, so every run opens the big one afresh
      client->recv_type("file_tree");
      // The clock starts again here, so the detour through the small folder is not part of the
      // figure.
      start = Clock::now();
      client->send(json{{"type", "browse_files"}, {"path", project.string()}});
    }
    for (;;) {
      const std::string text = client->recv_text();
      // Searches the raw text instead of parsing it, which keeps this client's own JSON work on a
      // very large message out of the measured time.
      if (text.find("\"type\":\"file_tree\"") != std::string::npos && text.find("\"root\"") != std::string::npos) {
        tree_bytes = text.size();
        break;
      }
    }
    browse_ms.push_back(ms_since(start));
    probe.phase("watch");
    const std::string watched = "folders watched";
    // Gives up after 3000 passes, at least 30 s of sleeping; the time elapsed is recorded even
    // then.
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(log);
      std::string line;
      int count = 0;
      while (std::getline(in, line)) count += line.find(watched) != std::string::npos;
      if (count >= r + 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still counted from the browse request, so this figure contains the browse time as well.
    watch_ms.push_back(ms_since(start));
    probe.phase("find");
    find_ms.push_back(time_command(find_cmd));
  }

  // grep, against rg -i
  struct Pattern {
    std::string text;
    std::vector<double> tool, rg;
  };
  // Neither pattern occurs in the generated text, where the second number of a handler stays below
  // 13, so no search can finish early on a match.
  std::vector<Pattern> patterns = {{"tavio_no_such_symbol", {}, {}}, {"handle_\\d+_99\\b", {}, {}}};
  for (int r = 0; r < runs; ++r) {
    for (auto& p : patterns) {
      probe.phase("grep");
      // One message uses two steps in this order: the first makes the model call the tool, the
      // second ends the turn once the result is back.
      chat.add_step(tool_step("grep_search", json{{"pattern", p.text}}));
      chat.add_step(json{{"content", "done"}});
      client->send(json{{"type", "message"}, {"content", "grep"}, {"project_path", project.string()}});
      Clock::time_point start;
      for (;;) {
        const json m = client->recv();
        // Timing from this event leaves out the model request that led to the call.
        if (m["type"] == "tool_call_start") start = Clock::now();
        if (m["type"] == "tool_call_result") p.tool.push_back(ms_since(start));
        if (m["type"] == "done" || m["type"] == "error") break;
      }
      probe.phase("rg");
      // The double dash ends rg's options, so a pattern is not taken for one.
      p.rg.push_back(time_command({"rg", "-i", "--", p.text, project.string()}));
    }
  }
  // Read before the long programs start, so the printed peak covers the work up to here and not
  // them.
  const double peak = agent.memory("VmHWM:");
  const double after_work = agent.memory("VmRSS:");

  // long programs on other connections
  probe.phase("long");
  std::vector<std::unique_ptr<t::WsClient>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<t::WsClient>(agent.port));
    busy.back()->send(json{{"type", "browse_files"}, {"path", small.string()}});
    busy.back()->recv_type("file_tree");
    // Four connections run /run and four /test. The programs sleep for 30 s, so they are still
    // going when the cancels are sent after 2 s.
    busy.back()->send(json{{"type", "message"}, {"content", std::string(i % 2 ? "/test" : "/run") + " sleep 30"}});
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The cancels all go out before the first reply is awaited, so the programs can be stopped side
  // by side.
  for (auto& b : busy) b->send(json{{"type", "cancel"}});
  for (auto& b : busy) b->recv_type("status");

  // release
  probe.phase("release");
  busy.clear();
  // The client that opened the big project leaves too; this is why it is held by pointer. The
  // probe stays connected, so the agent is still answering while its memory is sampled.
  client.reset();
  std::vector<double> rss;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    rss.push_back(agent.memory("VmRSS:"));
  }

  std::printf("\n%-44s %10s\n", "", "median ms");
  std::printf("%-44s %10.1f\n", ("browse_files until file_tree (" + std::to_string(tree_bytes >> 20) + " MiB)").c_str(),
              median(browse_ms));
  // A ratio above 1 means the agent took longer than the outside program.
  std::printf("%-44s %10.1f   ratio %.2f\n", "find -printf '%p %s'", median(find_ms),
              median(browse_ms) / median(find_ms));
  std::printf("%-44s %10.1f\n", "browse until every folder is watched", median(watch_ms));
  for (const auto& p : patterns) {
    std::printf("%-44s %10.1f\n", ("grep_search '" + p.text + "' (call to result)").c_str(), median(p.tool));
    std::printf("%-44s %10.1f   ratio %.2f\n", ("rg -i '" + p.text + "'").c_str(), median(p.rg),
                median(p.tool) / median(p.rg));
  }
  std::printf("\nResident memory (MiB): at start %.1f; idle after a first small session %.1f (%.1f anonymous);\n"
              "after browse and grep %.1f; peak %.1f\n",
              cold, idle, idle_anon, after_work, peak);
  std::printf("After the clients left, each 250 ms:");
  for (double m : rss) std::printf(" %.0f", m);
  std::printf("\n");
  std::printf("At the end: %.1f anonymous, %.1f of files (code and libraries paged in)\n", agent.memory("RssAnon:"),
              agent.memory("RssFile:"));
  const auto back = std::find_if(rss.begin(), rss.end(), [&](double m) { return m < 2 * idle; });
  if (back == rss.end()) {
    std::printf("still above twice the idle figure after 5 s\n");
  } else {
    // The first sample is taken after one sleep, hence the + 1: a hit at index 3 is reported as
    // 1000 ms.
    std::printf("under twice the idle figure after %ld ms\n", static_cast<long>(back - rss.begin() + 1) * 250);
  }
  probe.print();
  if (std::getenv("BENCH_HOLD")) {  // leaves the agent running a while, to be looked at
    std::printf("agent pid %d, held for 120 s\n", agent.pid);
    // Output to a pipe or file is buffered, so without the flush the process number would not
    // appear until the hold is over.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(120));
  }
  return 0;
}
