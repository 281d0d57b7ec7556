#pragma once
// The one way the agent starts outside programs: an argument list (or a command line for
// /bin/sh), a working directory, extra environment, a choice of standard input, and a time-out
// after which the program's whole process group is killed. Standard output and standard error
// are collected separately and in full. A run is two steps, each usable alone: start_child
// (the program in its own process group, with the parent's ends of its pipes) and collect.
// Long-lived programs spoken to over their pipes use AsyncChild (process/async_child.hpp).
// Also the POSIX-style word splitter that turns a user's argument text into argument words
// without any expansion.
#include <sys/types.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavio::process {

class Confinement;  // process/sandbox.hpp

enum class Stdin {
  inherit,  // the agent's own standard input
  null,     // /dev/null
  text,     // ProcessSpec::stdin_text, then end of input
  pipe,     // a pipe whose write end the caller keeps (start_child); run_process writes
            // ProcessSpec::stdin_text to it as for `text`
};

struct ProcessSpec {
  // Program and arguments; a program name without "/" is looked up on PATH. No shell.
  std::vector<std::string> argv;
  // Working directory; empty = the agent's own.
  std::string cwd;
  // Added to the agent's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  Stdin stdin_mode = Stdin::null;
  std::string stdin_text;
  // After this long the whole process group is killed and reading stops; zero = no limit.
  std::chrono::milliseconds timeout{0};
  // A stop requested here kills the whole process group at once and ends the run.
  std::stop_token stop;
  // The sandbox the program starts in (Landlock: started from a thread that confined itself;
  // bubblewrap: its command in front of argv; unavailable: not started); null: none. Must
  // outlive start_child.
  const Confinement* confinement = nullptr;
};

// A spec that runs `command_line` through "/bin/sh -c".
ProcessSpec shell_spec(std::string command_line);

struct ProcessResult {
  // Empty when the program started; otherwise why not ("git: No such file or directory").
  std::string start_error;
  bool timed_out = false;
  bool cancelled = false;  // stopped through ProcessSpec::stop (before the start too)
  int exit_code = -1;   // the exit status when it exited normally, else -1
  int term_signal = 0;  // the signal that ended it, else 0
  std::string out;      // standard output, bytes as written
  std::string err;      // standard error, bytes as written

  bool started() const { return start_error.empty(); }
};

// An owned file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A started program: the leader of a process group of its own (a new session), and the
// parent's ends of its pipes, close-on-exec and non-blocking. Whoever holds it must reap `pid`
// (waitpid on that number only: the agent never waits for any child but its own).
struct Child {
  pid_t pid = -1;
  UniqueFd in;   // the write end of its standard input (Stdin::text and Stdin::pipe only)
  UniqueFd out;  // the read end of its standard output
  UniqueFd err;  // the read end of its standard error
  // Empty when the program started; otherwise why not, as for ProcessResult::start_error.
  std::string start_error;

  bool started() const { return start_error.empty(); }
};

// Starts spec.argv (no shell; a name without "/" is looked up on PATH) in spec.cwd with the
// agent's environment plus spec.env, standard input as spec.stdin_mode says, standard output
// and standard error as pipes. The program gets these three streams and no other descriptor of
// the agent's, and the default dispositions of the usual signals. Does not look at
// spec.timeout, spec.stop or spec.stdin_text. Applies spec.confinement.
Child start_child(const ProcessSpec& spec);

// Feeds spec.stdin_text to a child started from `spec`, collects both streams until they close
// and waits for it, honouring spec.timeout and spec.stop as run_process describes. Reaps it.
ProcessResult collect(Child& child, const ProcessSpec& spec);

// Starts the program in a new session (so it leads its own process group), collects both
// streams until they close, and waits for it. On time-out the group gets SIGKILL, whatever was
// read so far is kept and `timed_out` is set, even when a background child still holds a pipe.
// A stop requested on `stop` does the same at once and sets `cancelled`; a stop
// requested before the start starts nothing. Never throws for a program that cannot be
// started: `start_error` says why. start_child followed by collect.
ProcessResult run_process(const ProcessSpec& spec);

// "" when `bytes` is valid UTF-8; otherwise the reason, in the form
// "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte".
std::string utf8_error(std::string_view bytes);

struct Words {
  std::vector<std::string> words;
  std::string error;  // non-empty when the text cannot be split ("No closing quotation")
  bool ok() const { return error.empty(); }
};

// Splits `text` into words by the POSIX shell's rules for blanks (space, tab, line feed),
// single quotes, double quotes (inside which a backslash escapes only $ ` " \ and line feed)
// and backslashes (escaping any character; backslash + line feed is removed). Nothing is
// expanded: $, `, *, ~, |, ;, >, & and # are ordinary characters. An empty text gives no word;
// "" or '' gives an empty word; a trailing lone backslash stays a backslash.
Words split_words(std::string_view text);

}  // namespace tavio::process
