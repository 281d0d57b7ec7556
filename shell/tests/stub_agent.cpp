// A stand-in for tavio-agent in tests. It appends what it sees to the file named by
// TAVIO_STUB_REPORT, one "key=value" line at a time:
//   pid, argc, argv0, cwd, marker (TAVIO_STUB_MARKER), sigpipe ("default"/"ignored"),
//   blocked (number of blocked signals), stdin ("eof" once standard input ends),
//   wrote ("ok" after TAVIO_STUB_BYTES bytes, default 1 MiB, went to each of stdout and stderr).
// Then it exits, or, with TAVIO_STUB_STAY=1, waits until it is killed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void report(const std::string& line) {
  const char* path = std::getenv("TAVIO_STUB_REPORT");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool write_all(int fd, std::size_t bytes) {
  const std::string chunk = std::string(fd == 1 ? "stub-agent stdout " : "stub-agent stderr ") +
                            std::string(46, 'x') + "\n";
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  report("pid=" + std::to_string(::getpid()));
  report("argc=" + std::to_string(argc));
  report(std::string("argv0=") + argv[0]);
  char cwd[4096];
  report(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
  const char* marker = std::getenv("TAVIO_STUB_MARKER");
  report(std::string("marker=") + (marker ? marker : ""));

  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  report(std::string("sigpipe=") + (current.sa_handler == SIG_IGN ? "ignored" : "default"));
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  int blocked = 0;
  for (int s = 1; s < NSIG; ++s) blocked += sigismember(&mask, s) == 1 ? 1 : 0;
  report("blocked=" + std::to_string(blocked));

  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  report("stdin=eof");

  const char* bytes_env = std::getenv("TAVIO_STUB_BYTES");
  const std::size_t bytes = bytes_env ? std::strtoull(bytes_env, nullptr, 10) : (1u << 20);
  const bool ok = write_all(1, bytes) && write_all(2, bytes);
  report(std::string("wrote=") + (ok ? "ok" : "failed"));

  const char* stay = std::getenv("TAVIO_STUB_STAY");
  if (stay != nullptr && std::strcmp(stay, "1") == 0) {
    // Output written now would go to pipes nobody reads once the shell is gone.
    ::signal(SIGPIPE, SIG_IGN);
    for (;;) ::pause();
  }
  return 0;
}
