#pragma once
// A long-lived program spoken to over its pipes from the event loop: lines read from its
// standard output, lines written to its standard input, its standard error drained all the
// time (so it can never stall on a full pipe), and at the end its whole process group
// terminated and the program reaped, all without blocking the loop and without a thread of its
// own. The loop must run on one thread (as the agent's does).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "process/process.hpp"

namespace tavio::process {

// The longest line read_line hands out; a longer one fails (memory stays bounded).
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} << 20;
// Between SIGTERM and SIGKILL to the child's process group.
inline constexpr std::chrono::milliseconds TERMINATE_GRACE{2000};
// How much of the end of its standard error is kept (for a log line).
inline constexpr std::size_t STDERR_TAIL_BYTES = 4096;

struct AsyncChildOptions {
  std::size_t max_line = MAX_LINE_BYTES;
  std::chrono::milliseconds grace = TERMINATE_GRACE;
};

class AsyncChild {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts spec.argv (no shell) in spec.cwd with the agent's environment plus spec.env, its
  // three standard streams as pipes registered with `executor`'s event loop; spec.stdin_mode,
  // stdin_text, timeout and stop are not looked at. Throws std::runtime_error with the reason
  // ("prog: No such file or directory") when it cannot start.
  AsyncChild(asio::any_io_executor executor, const ProcessSpec& spec, AsyncChildOptions options = {});
  // Terminates the child (see terminate); reaping goes on in the background on the loop.
  ~AsyncChild();
  AsyncChild(const AsyncChild&) = delete;
  AsyncChild& operator=(const AsyncChild&) = delete;

  pid_t pid() const;

  struct LineRead {
    enum Kind {
      line,       // `text` is the next line, without its line feed (a last line without one
                  // comes when the stream ends)
      closed,     // standard output ended, or the child was terminated
      timed_out,  // the deadline passed first
      too_long,   // the line grew past max_line; its rest is skipped by the next read
    } kind = closed;
    std::string text;
  };
  // The next line of standard output. One read at a time. Throws Cancelled when a stop is
  // requested on `stop` (before the line is complete: nothing already read is lost).
  asio::awaitable<LineRead> read_line(Clock::time_point deadline, std::stop_token stop);

  enum class Write { written, closed, timed_out };
  // Writes `line` and a line feed to standard input. One write at a time. `closed` when the
  // child no longer reads (it ended, or was terminated); throws Cancelled on a stop.
  asio::awaitable<Write> write_line(std::string_view line, Clock::time_point deadline, std::stop_token stop);

  // Closes the pipes (pending reads and writes end as `closed`) and sends SIGTERM to the whole
  // process group, SIGKILL after the grace unless the child ended before; the child is reaped
  // by its own pid as soon as it ends. Returns at once; safe to call more than once.
  void terminate();
  // True until the child has ended and been reaped. A child is reaped as soon as it ends, by
  // itself too; what is left of its process group (helpers it started) is killed then, so that
  // none of them keeps its pipes open.
  bool running() const;
  // Its exit status once reaped normally; the signal number comes as 128 + signal.
  std::optional<int> exit_status() const;
  // The last bytes (at most STDERR_TAIL_BYTES) it wrote to standard error.
  std::string stderr_tail() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the pending operations on the loop
};

}  // namespace tavio::process
