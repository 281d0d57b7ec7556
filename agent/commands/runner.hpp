#pragma once
// How commands start outside programs: an argument list (a command line for the system shell
// only where running the user's own line is the point), the project folder as working
// directory, a time-out that kills the whole process group, both streams collected in full
// and required to be UTF-8 text. Runs on the blocking pool, so the event loop is not held.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "process/process.hpp"

namespace tavio::commands {

struct RunOutput {
  std::string error;  // why the run failed; empty when it ran to its end
  bool timed_out = false;
  int exit_code = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error

  bool ok() const { return error.empty(); }
  // Standard output followed directly by standard error.
  std::string combined() const { return out + err; }
};

struct RunSpec {
  std::vector<std::string> argv;  // program and arguments; or one command line when `shell`
  bool shell = false;             // run argv[0] through /bin/sh -c
  std::string cwd;                // empty: the agent's own working directory
  std::chrono::seconds timeout{10};
  bool need_text = true;  // output that is not valid UTF-8 is a failure
};

// Runs the program. `error` is set when it could not start, when it ran past its time-out
// (`timed_out` too) or, with `need_text`, when an output is not valid UTF-8. A stop requested
// on `stop` kills its process group at once and throws Cancelled.
asio::awaitable<RunOutput> run_command(RunSpec spec, std::stop_token stop);

// `spec` run in the session's project folder; with no project open the run fails without
// starting anything.
asio::awaitable<RunOutput> run_in_project(const std::string& project, RunSpec spec, std::stop_token stop);

// Specs for the common cases.
RunSpec program_spec(std::vector<std::string> argv, std::chrono::seconds timeout);
RunSpec shell_line_spec(std::string command_line, std::chrono::seconds timeout);

// `program`, `leading` and the words of `text` split by the POSIX rules without expansion.
// `error` is set (and nothing may run) when a quote is left open.
struct ArgvOrError {
  std::vector<std::string> argv;
  std::string error;
};
ArgvOrError argv_with_words(std::vector<std::string> leading, std::string_view text);

}  // namespace tavio::commands
