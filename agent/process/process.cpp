#include "process/process.hpp"

#include "process/sandbox.hpp"
#include "process/sigpipe.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tavio::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The agent's environment with `extra` added or replacing same-named variables.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Reads what is available; false at end of stream or on a read error.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      into.append(buf, static_cast<std::size_t>(r));
      if (static_cast<std::size_t>(r) < sizeof buf) return true;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

void record_status(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
}

// Kills the child's process group, from the running thread or from a stop callback on
// another one, but never once the child is reaped: its number could belong to another
// process by then.
class GroupKiller {
 public:
  explicit GroupKiller(pid_t pid) : pid_(pid) {}
  void kill() {
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  // waitpid without blocking; true once the child is reaped (or is not ours any more).
  bool try_reap(ProcessResult& r) {
    std::lock_guard lock(mutex_);
    if (reaped_) return true;
    int status = 0;
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      record_status(status, r);
      reaped_ = true;
    } else if (w < 0 && errno != EINTR) {
      reaped_ = true;  // not our child any more: nothing to wait for
    }
    return reaped_;
  }
  // Blocks until the child, already killed or known to be ending, is reaped.
  void reap(ProcessResult& r) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) return;
      reaped_ = true;  // the number stays ours until waitpid below returns
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    record_status(status, r);
  }

 private:
  std::mutex mutex_;
  const pid_t pid_;
  bool reaped_ = false;
};

// An eventfd that a stop request makes readable, so that a poll wakes at once.
struct StopSignal {
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void raise() const {
    const std::uint64_t one = 1;
    if (fd) (void)!::write(fd.get(), &one, sizeof one);
  }
};

enum class Waited { Exited, TimedOut, Stopped };

// Waits for the child to exit, until `deadline` when `limited`, or until `stop` is raised.
Waited wait_for_exit(pid_t pid, GroupKiller& killer, bool limited, Clock::time_point deadline,
                     const StopSignal& stop, const std::stop_token& token, ProcessResult& r) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const UniqueFd guard(pidfd);
  auto sleep_step = std::chrono::milliseconds(1);
  for (;;) {
    // The stop is looked at first: a child that ended because the stop killed it was stopped.
    if (token.stop_requested()) return Waited::Stopped;
    if (killer.try_reap(r)) return Waited::Exited;
    const int left = limited ? remaining_ms(deadline) : -1;
    if (limited && left == 0) return Waited::TimedOut;
    pollfd fds[2];
    nfds_t n = 0;
    if (stop.fd) fds[n++] = pollfd{stop.fd.get(), POLLIN, 0};
    if (pidfd >= 0) {
      fds[n++] = pollfd{pidfd, POLLIN, 0};
      ::poll(fds, n, left);
    } else {
      // No pidfd (an old kernel): look again after a growing pause.
      const int pause = static_cast<int>(left < 0 ? sleep_step.count() : std::min<long long>(sleep_step.count(), left));
      ::poll(fds, n, pause);
      sleep_step = std::min(sleep_step * 2, std::chrono::milliseconds(50));
    }
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ProcessSpec shell_spec(std::string command_line) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(command_line)};
  return spec;
}

Child start_child(const ProcessSpec& spec) {
  Child child;
  if (spec.argv.empty() || spec.argv[0].empty()) {
    child.start_error = "no program given";
    return child;
  }
  using Kind = Confinement::Kind;
  const Confinement* confinement = spec.confinement;
  if (confinement && confinement->kind() == Kind::unavailable) {
    child.start_error = "sandbox unavailable: " + confinement->reason();
    return child;
  }
  // Under bubblewrap the program is started by it, inside its namespaces.
  std::vector<std::string> wrapped;
  if (confinement && confinement->kind() == Kind::bwrap) {
    wrapped = confinement->wrapper();
    wrapped.insert(wrapped.end(), spec.argv.begin(), spec.argv.end());
  }
  const std::vector<std::string>& args = wrapped.empty() ? spec.argv : wrapped;
  const std::string& program = args[0];
  if (!spec.cwd.empty()) {
    struct stat st {};
    if (::stat(spec.cwd.c_str(), &st) != 0) {
      child.start_error = os_error(spec.cwd, errno);
      return child;
    }
    if (!S_ISDIR(st.st_mode)) {
      child.start_error = os_error(spec.cwd, ENOTDIR);
      return child;
    }
  }

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    child.start_error = os_error("pipe", errno);
    return child;
  }
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    child.start_error = os_error("pipe", errno);
    return child;
  }
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  const bool stdin_pipe = spec.stdin_mode == Stdin::text || spec.stdin_mode == Stdin::pipe;
  if (stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    child.start_error = os_error("pipe", errno);
    return child;
  }
  UniqueFd in_r(in_pipe[0]), in_w(in_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_mode == Stdin::null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  // The program gets its three standard streams and nothing else of the agent's: sockets and
  // pipes opened without close-on-exec (Asio's, for one) would otherwise live on in it, and a
  // client's connection could not close while a command it started runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store = build_env(spec.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (confinement && confinement->kind() == Kind::landlock) {
    // Landlock, no-new-privileges and seccomp hold for the thread that asks and for everything
    // it starts from then on: a thread of its own confines itself and starts the program, which
    // inherits the confinement; no code of the agent runs in the child. The thread ends here.
    int confine_error = 0;
    try {
      std::thread starter([&] {
        confine_error = confinement->confine_this_thread();
        if (confine_error == 0) rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
      });
      starter.join();
    } catch (const std::system_error& e) {
      confine_error = e.code().value() ? e.code().value() : EAGAIN;
    }
    if (confine_error != 0) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      child.start_error = os_error("sandbox", confine_error);
      return child;
    }
  } else {
    rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.start_error = os_error(program, rc);
    return child;
  }
  for (const UniqueFd* fd : {&out_r, &err_r, &in_w}) {
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  child.pid = pid;
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  child.in = std::move(in_w);
  return child;
}

ProcessResult collect(Child& child, const ProcessSpec& spec) {
  ProcessResult result;
  const pid_t pid = child.pid;
  UniqueFd out_r = std::move(child.out), err_r = std::move(child.err), in_w = std::move(child.in);

  const bool limited = spec.timeout.count() > 0;
  const auto deadline = Clock::now() + spec.timeout;
  GroupKiller killer(pid);
  const StopSignal stop_signal;
  // Runs on the thread that requests the stop: the group dies at once, and the loops below wake.
  const std::stop_callback on_stop(spec.stop, [&] {
    killer.kill();
    stop_signal.raise();
  });
  SigpipeGuard sigpipe_guard;
  std::size_t written = 0;
  if (in_w && spec.stdin_text.empty()) in_w.reset();

  // Phase 1: both streams until they close (a background child may hold them open).
  while (out_r || err_r) {
    if (spec.stop.stop_requested()) {
      result.cancelled = true;
      break;
    }
    pollfd fds[4];
    nfds_t n = 0;
    for (const UniqueFd* fd : {&out_r, &err_r}) {
      if (*fd) fds[n++] = pollfd{fd->get(), POLLIN, 0};
    }
    if (in_w) fds[n++] = pollfd{in_w.get(), POLLOUT, 0};
    if (stop_signal.fd) fds[n++] = pollfd{stop_signal.fd.get(), POLLIN, 0};
    const int wait = limited ? remaining_ms(deadline) : -1;
    if (limited && wait == 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, n, wait);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w.get()) {
        const ssize_t w = ::write(in_w.get(), spec.stdin_text.data() + written, spec.stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == spec.stdin_text.size()) in_w.reset();
      } else if (fds[i].fd == out_r.get()) {
        if (!drain(out_r.get(), result.out)) out_r.reset();
      } else if (fds[i].fd == err_r.get()) {
        if (!drain(err_r.get(), result.err)) err_r.reset();
      }
    }
  }
  in_w.reset();
  // The streams may have closed because the stop killed the group.
  if (spec.stop.stop_requested()) result.cancelled = true;

  // Phase 2: the process itself, within what is left of the time.
  if (!result.timed_out && !result.cancelled) {
    const Waited waited = wait_for_exit(pid, killer, limited, deadline, stop_signal, spec.stop, result);
    if (waited == Waited::TimedOut) result.timed_out = true;
    if (waited == Waited::Stopped) result.cancelled = true;
  }
  if (result.timed_out || result.cancelled) {
    killer.kill();
    killer.reap(result);
  }
  return result;
}

ProcessResult run_process(const ProcessSpec& spec) {
  ProcessResult result;
  if (spec.stop.stop_requested()) {
    result.start_error = "cancelled";
    result.cancelled = true;
    return result;
  }
  Child child = start_child(spec);
  if (!child.started()) {
    result.start_error = std::move(child.start_error);
    return result;
  }
  return collect(child, spec);
}

std::string utf8_error(std::string_view s) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = b(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) { need = 2; lo = c == 0xE0 ? 0xA0 : 0x80; hi = c == 0xED ? 0x9F : 0xBF; }
    else if (c >= 0xF0 && c <= 0xF4) { need = 3; lo = c == 0xF0 ? 0x90 : 0x80; hi = c == 0xF4 ? 0x8F : 0xBF; }
    char head[96];
    if (need == 0) {
      std::snprintf(head, sizeof head, "byte 0x%02x in position %zu: invalid start byte", c, i);
      return std::string("'utf-8' codec can't decode ") + head;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) {
        std::snprintf(head, sizeof head, "byte 0x%02x in position %zu: unexpected end of data", c, i);
        return std::string("'utf-8' codec can't decode ") + head;
      }
      const unsigned char ck = b(i + k);
      if (k == 1 ? (ck < lo || ck > hi) : ((ck & 0xC0) != 0x80)) {
        std::snprintf(head, sizeof head, "byte 0x%02x in position %zu: invalid continuation byte", c, i);
        return std::string("'utf-8' codec can't decode ") + head;
      }
    }
    i += need + 1;
  }
  return {};
}

}  // namespace tavio::process
