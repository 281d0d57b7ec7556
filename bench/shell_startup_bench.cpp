// Start-up time and memory of tavio-code, side by side with WebKit's MiniBrowser opening the
// same UI build from disk (served by a small loopback file server in this program).
//
//   shell/tests/with_xvfb.sh build/<dir>/shell/shell_startup_bench TAVIO_CODE UI_DIST [RUNS]
//
// For each run the program is started on the (virtual) X display and its window is captured
// every few milliseconds. "Drawn" is the moment of the last visible change before the window
// stays unchanged for two seconds: for tavio-code that is the sign-in screen complete. Memory is
// read once the picture is stable: the resident set of the program itself and the proportional
// set size of it with all its descendants (WebKit's web and network processes).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Measures how long a program takes to finish drawing its window and how much memory it then
// holds. main makes a scratch folder, starts the file server and opens the display, then in each
// run passes tavio-code and, if installed, the browser to measure. measure starts the process,
// polls for its window, captures frames until they settle, reads /proc and stops the process tree
// before returning, so the two programs do not run at the same time. Failed samples are printed
// but stay out of the medians.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// A file that cannot be opened gives an empty string, not an error. The /proc readers below rely
// on this, since a process can end between being listed and being read.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- a loopback server for the UI files on disk ----

class FileServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket is already listening when the constructor returns, so a URL built from port() can be
  // used at once. The thread starts last because its loop uses fd_.
  explicit FileServer(fs::path root) : root_(std::move(root)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: stop_ is set first, then shutdown wakes the accept4 call the thread is
  // blocked in, its negative result ends the loop, and join can return.
  ~FileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static std::string type_of(const fs::path& p) {
    static const std::map<std::string, std::string> types{
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".json", "application/json"},
        {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
        {".wasm", "application/wasm"}};
    const auto it = types.find(p.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
  }
  // Each connection gets its own thread, so one that a browser keeps open and idle does not hold
  // up the others.
  void accept_loop() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::thread([this, client] { serve(client); }).detach();
    }
  }
  // Answers requests on one connection in turn until the client closes it or a write fails. Bytes
  // read past the blank line stay in req and begin the next request.
  void serve(int client) {
    std::string req;
    char buf[4096];
    for (;;) {
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) {
          ::close(client);
          return;
        }
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = req.substr(0, req.find("\r\n\r\n") + 4);
      req.erase(0, head.size());
      std::istringstream line(head);
      std::string method, target;
      line >> method >> target;
      // Drops the query: "/app.js?v=2" becomes "/app.js". Without a '?', find returns npos and the
      // whole target is kept.
      target = target.substr(0, target.find('?'));
      // relative_path removes the leading slash; joining an absolute path would replace root_
      // instead of extending it.
      fs::path file = root_ / fs::path(target).relative_path();
      // A path that names no file gets the index page with status 200, so a route known only to
      // the UI's own script still loads the UI.
      if (target == "/" || !fs::is_regular_file(file) || target.find("..") != std::string::npos) file = root_ / "index.html";
      const std::string body = read_file(file);
      // The connection stays open after the reply, so Content-Length is what tells the client
      // where the body ends.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type_of(file) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::write(client, reply.data(), reply.size()) < 0) break;
    }
    ::close(client);
  }

  fs::path root_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- processes ----

pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // Inherited variables that env also names are left out first, so each override appears once in
  // the child's environment.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn wants mutable char pointers, hence the copy. The pointers refer into copy and
  // env_strings, so neither may change between here and the spawn.
  std::vector<std::string> copy = argv;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // args[0] is used as a path with no PATH search, so argv must start with one. Failure is
  // reported as -1.
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Builds a parent-to-children map from one pass over /proc, then walks it breadth first. The root
// is always the first entry, even if it has already ended.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable mark. From "42 (a) b) S 7 ..." this leaves "S 7 ...", giving parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> out{root};
  // out grows while it is walked, so the loop uses an index; push_back could invalidate iterators.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (pid_t c : children[out[i]]) out.push_back(c);
  }
  return out;
}

// For "VmRSS:   1234 kB" stol skips the blanks and stops at the unit, giving 1234. The colon in
// the match keeps "Pss" from matching longer names such as "Pss_Anon". A missing file or key gives
// 0.
long kib_field(const fs::path& file, const std::string& key) {
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

void stop(pid_t pid) {
  // Taken before the signal: once the parent ends, its children are given a new parent and could
  // no longer be found from pid.
  const auto tree = descendants(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto end = Clock::now() + std::chrono::seconds(10);
  // waitpid returns 0 while the child still runs and reaps it once it has ended. After ten seconds
  // SIGKILL follows, with a blocking wait.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // WebKit's helper processes end with their parent; wait until they have.
  for (pid_t p : tree) {
    // At most 250 waits of 20 ms, so about five seconds for each process.
    for (int i = 0; i < 250 && fs::exists("/proc/" + std::to_string(p)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// ---- X ----

std::optional<Window> window_of(Display* dpy, pid_t pid) {
  // With True the atom is only looked up, not created, so this is None until some client has used
  // the name. The caller simply polls again.
  const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", True);
  if (wm_pid == None) return std::nullopt;
  Window root_return, parent_return, *kids = nullptr;
  unsigned int n = 0;
  // Only direct children of the root window are searched, so a window that a window manager has
  // put inside its own frame is not found.
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent_return, &kids, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      // Xlib hands back 32-bit property items as longs, even where a long has 64 bits, hence the
      // cast.
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(dpy, kids[i], &attrs) && attrs.map_state == IsViewable) found = kids[i];
      }
      XFree(data);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

// The window's pixels, or empty while it cannot be captured.
std::vector<std::uint32_t> capture(Display* dpy, Window w) {
  XWindowAttributes attrs;
  // The size is read anew for each capture, so a resized window yields a frame of another length,
  // which measure counts as a full change.
  if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) return {};
  XImage* img = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (img == nullptr) return {};
  std::vector<std::uint32_t> px(static_cast<std::size_t>(attrs.width) * attrs.height);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) px[static_cast<std::size_t>(y) * attrs.width + x] = XGetPixel(img, x, y);
  }
  XDestroyImage(img);
  return px;
}

// ---- one run ----

struct Sample {
  double drawn_ms = 0;
  long rss_kib = 0;
  long tree_pss_kib = 0;
  int processes = 0;
  // True only if the window showed more than one colour. The other fields may be filled in even
  // when this is false, so check it first.
  bool ok = false;
};

Sample measure(Display* dpy, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Sample s;
  // Taken before the spawn, so process creation is part of the measured time.
  const auto t0 = Clock::now();
  const pid_t pid = start(argv, env);
  if (pid < 0) return s;
  auto ms_since = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };

  std::optional<Window> w;
  while (!w && Clock::now() - t0 < std::chrono::seconds(30)) {
    w = window_of(dpy, pid);
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!w) {
    stop(pid);
    return s;
  }

  // A change counts when more than 0.05 % of the pixels differ (a blinking caret does not).
  std::vector<std::uint32_t> last;
  Clock::time_point last_change = Clock::now();
  // A window of a single colour does not count as drawn, so a blank one that stays still for two
  // seconds does not end the wait.
  bool any_content = false;
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    const auto now = Clock::now();
    auto frame = capture(dpy, *w);
    if (!frame.empty()) {
      std::size_t differing = 0;
      // last starts empty, so the first captured frame counts as changed in full.
      if (frame.size() != last.size()) {
        differing = frame.size();
      } else {
        for (std::size_t i = 0; i < frame.size(); ++i) differing += frame[i] != last[i] ? 1 : 0;
      }
      // For 1280 x 800, or 1,024,000 pixels, 513 differing pixels count and 512 do not. last is
      // replaced only on a counted change, so small differences add up against it instead of being
      // absorbed frame by frame.
      if (differing * 2000 > frame.size()) {
        last_change = now;
        last = std::move(frame);
        any_content = any_content || std::any_of(last.begin(), last.end(), [&](auto p) { return p != last[0]; });
      }
    }
    if (any_content && now - last_change > std::chrono::seconds(2)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Measured to the last change, so the two quiet seconds are not included.
  s.drawn_ms = ms_since(last_change);
  s.rss_kib = kib_field("/proc/" + std::to_string(pid) + "/status", "VmRSS");
  const auto tree = descendants(pid);
  s.processes = static_cast<int>(tree.size());
  // Pss divides shared pages among the processes using them, so the sum does not count them twice.
  // A process that has ended adds 0.
  for (pid_t p : tree) s.tree_pss_kib += kib_field("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss");
  s.ok = any_content;
  stop(pid);
  return s;
}

// For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: shell_startup_bench TAVIO_CODE UI_DIST [RUNS]\n";
    return 2;
  }
  const fs::path shell = fs::canonical(argv[1]);
  const fs::path dist = fs::canonical(argv[2]);
  // Text that is not a number becomes 0 through atoi and is then raised to one run.
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  // Windows come and go while they are looked at; an X error is not a reason to stop.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::cerr << "no X display (run through shell/tests/with_xvfb.sh)\n";
    return 1;
  }
  const bool have_minibrowser = fs::exists(MINIBROWSER);

  // tavio-code runs from a scratch folder with a do-nothing agent beside it and a fresh profile.
  char tmpl[] = "/tmp/tavio-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "bin");
  fs::copy_file(shell, dir / "bin/tavio-code");
  fs::copy_file("/bin/true", dir / "bin/tavio-agent");
  FileServer server(dist);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  std::map<std::string, std::vector<double>> drawn, rss, pss;
  // These keep the process count of the last successful run, not a median.
  int procs_shell = 0, procs_browser = 0;
  for (int i = 0; i < runs; ++i) {
    // A new profile for each run makes every start of tavio-code a first start. The browser then
    // runs with the same folder.
    const fs::path profile = dir / ("profile-" + std::to_string(i));
    const std::map<std::string, std::string> env{{"HOME", profile.string()},
                                                 {"XDG_DATA_HOME", (profile / "data").string()},
                                                 {"XDG_CACHE_HOME", (profile / "cache").string()},
                                                 {"XDG_CONFIG_HOME", (profile / "config").string()}};
    fs::create_directories(profile);
    // Keeps a successful sample's figures and prints the run's line.
    const auto record = [&](const char* name, const Sample& x, int& processes) {
      if (x.ok) {
        drawn[name].push_back(x.drawn_ms);
        rss[name].push_back(x.rss_kib / 1024.0);
        pss[name].push_back(x.tree_pss_kib / 1024.0);
        processes = x.processes;
      }
      std::printf("run %d  %-12s drawn %7.0f ms  rss %6.1f MiB  tree pss %6.1f MiB (%d processes)%s\n", i + 1, name,
                  x.drawn_ms, x.rss_kib / 1024.0, x.tree_pss_kib / 1024.0, x.processes, x.ok ? "" : "  FAILED");
    };
    record("tavio-code", measure(dpy, {(dir / "bin/tavio-code").string()}, env), procs_shell);
    if (have_minibrowser) record("MiniBrowser", measure(dpy, {MINIBROWSER, "--private", url}, env), procs_browser);
    // Shows each run's lines as they come, even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
  fs::remove_all(dir);

  std::printf("\nmedians over %d runs\n", runs);
  std::printf("%-12s %12s %12s %16s %10s\n", "", "drawn (ms)", "rss (MiB)", "tree pss (MiB)", "processes");
  for (const char* name : {"tavio-code", "MiniBrowser"}) {
    // Indexing the map creates an empty entry for a program with no successful run, which is
    // skipped here.
    if (drawn[name].empty()) continue;
    std::printf("%-12s %12.0f %12.1f %16.1f %10d\n", name, median(drawn[name]), median(rss[name]), median(pss[name]),
                std::string(name) == "tavio-code" ? procs_shell : procs_browser);
  }
  // Needs both medians. A ratio below 1 means tavio-code was faster or smaller: 300 ms against 600
  // ms prints 0.50.
  if (!drawn["tavio-code"].empty() && !drawn["MiniBrowser"].empty()) {
    std::printf("ratio tavio-code / MiniBrowser: drawn %.2f, rss %.2f, tree pss %.2f\n",
                median(drawn["tavio-code"]) / median(drawn["MiniBrowser"]),
                median(rss["tavio-code"]) / median(rss["MiniBrowser"]),
                median(pss["tavio-code"]) / median(pss["MiniBrowser"]));
  }
  XCloseDisplay(dpy);
  // The exit status depends on tavio-code alone: one successful run is enough, and a missing or
  // failed browser does not matter.
  return drawn["tavio-code"].empty() ? 1 : 0;
}
