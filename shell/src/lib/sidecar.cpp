/*
 * Starts other programs with posix_spawn and leaves them to run by themselves. launch_agent()
 * finds the executable's directory through /proc/self/exe, builds the agent's path from it and
 * passes that to start_and_forget(), which wires three pipes and hands the remaining work to
 * detached threads. start_detached() is the plain variant that keeps the shell's standard streams.
 * Both give the child clean signal settings and reap it on a thread, so callers never wait for it.
 */
#include "lib/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "lib/app_config.hpp"

extern char** environ;

namespace tavio::shell {
namespace {

// -1 stands for a descriptor that was never opened or now belongs to someone else.
void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Owns `fd`. End of file comes only once every copy of the write end is closed, including copies
// inherited by the child's own children.
void drain_and_close(int fd) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

// Waits for this one pid, so it does not collect the exit of other children; the status is
// discarded.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The child starts with no blocked signals and default dispositions, whatever the GUI
// libraries set up in this process.
void init_clean_signals(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Pipes with both ends close-on-exec; dup2 in the child clears the flag on 0, 1 and 2.
bool make_pipe(int fds[2], std::string& error) {
  if (::pipe2(fds, O_CLOEXEC) == 0) return true;
  error = std::string("cannot create a pipe: ") + std::strerror(errno);
  return false;
}

}  // namespace

ExecutablePath executable_path() {
  std::array<char, PATH_MAX + 1> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), PATH_MAX);
  if (n < 0) return {std::nullopt, std::string("cannot read /proc/self/exe: ") + std::strerror(errno)};
  // readlink() writes no terminating zero, so the length has to come from `n`.
  return {std::string(buf.data(), static_cast<std::size_t>(n)), {}};
}

ExecutableDir executable_dir() {
  const ExecutablePath exe = executable_path();
  if (!exe.path) return {std::nullopt, exe.error};
  const auto slash = exe.path->rfind('/');
  if (slash == std::string::npos) return {std::nullopt, "the executable path has no directory: " + *exe.path};
  // "/opt/x/app" gives "/opt/x"; "/app" would give an empty string, hence the special case for the
  // root.
  return {slash == 0 ? std::string("/") : exe.path->substr(0, slash), {}};
}

StartedProgram start_and_forget(const std::string& program) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  StartedProgram result;
  // `||` stops at the first failure, leaving later pairs at -1, which close_fd() skips during the
  // clean-up.
  if (!make_pipe(in, result.error) || !make_pipe(out, result.error) || !make_pipe(err, result.error)) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close_fd(fd);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Actions run in the order they were added, so this must follow the dup2 calls: it closes
  // everything from 3 up, including the original pipe ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  init_clean_signals(attr);

  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn() returns the error number itself, so messages use `rc` and not errno. It does not
  // search PATH.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // The parent has to drop its copies of the child's ends; while it held a write end, the reader
  // of that pipe would never see end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(in[1]);  // the child sees end of input at once
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    result.error = program + ": " + std::strerror(rc);
    return result;
  }

  // Set before the threads are created, so the start still counts as successful if one of them
  // cannot be.
  result.pid = pid;
  try {
    std::thread(drain_and_close, out[0]).detach();
    // The reader thread now owns the descriptor; -1 keeps the handler below from closing it a
    // second time.
    out[0] = -1;
    std::thread(drain_and_close, err[0]).detach();
    err[0] = -1;
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    // Without a reader the child would block on a full pipe; closing gives it end of pipe instead.
    close_fd(out[0]);
    close_fd(err[0]);
  }
  return result;
}

std::optional<std::string> start_detached(const std::string& program) {
  posix_spawnattr_t attr;
  init_clean_signals(attr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0, 1 and 2 are left alone, so the new program shares the shell's standard streams,
  // while the rest are closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return program + ": " + std::strerror(rc);
  std::thread(reap, pid).detach();
  return std::nullopt;
}

std::optional<std::string> launch_agent() {
  const ExecutableDir exe = executable_dir();
  if (!exe.dir) return "failed to find tavio-agent sidecar: " + exe.error;
  // The root is replaced by an empty string to avoid a double slash: "/opt/x" gives "/opt/x/" plus
  // the name, "/" gives "/" plus the name.
  const std::string program = (*exe.dir == "/" ? "" : *exe.dir) + "/" + std::string(AGENT_PROGRAM);
  const StartedProgram started = start_and_forget(program);
  if (started.pid < 0) return "failed to spawn tavio-agent sidecar: " + started.error;
  std::fwrite(AGENT_START_LINE.data(), 1, AGENT_START_LINE.size(), stdout);
  // Standard output is usually block-buffered when it is not a terminal; flushing lets a reader
  // see the line at once.
  std::fflush(stdout);
  return std::nullopt;
}

}  // namespace tavio::shell
