#pragma once
// Starting the agent: a program shipped next to the shell, run once with piped standard
// streams and then left alone. Its output is read and thrown away so it never blocks on a
// full pipe, its exit is reaped, and it is never signalled.
#include <optional>
#include <string>
#include <sys/types.h>

namespace tavio::shell {

// The running executable's path, or the error text when it cannot be determined.
struct ExecutablePath {
  std::optional<std::string> path;
  std::string error;
};
ExecutablePath executable_path();

// Directory holding the running executable; the error text when it cannot be determined.
struct ExecutableDir {
  std::optional<std::string> dir;
  std::string error;
};
ExecutableDir executable_dir();

struct StartedProgram {
  pid_t pid = -1;
  std::string error;  // set when the start failed
};

// Starts `program` with no arguments, the shell's environment and working directory, and a new
// pipe on each of its standard streams. At once closes its standard input, starts one thread
// per output stream that reads until end of file and discards, and one that reaps its exit.
StartedProgram start_and_forget(const std::string& program);

// Starts `program` with no arguments, sharing the shell's standard streams, environment and
// working directory; used to restart the shell. The error text on failure.
std::optional<std::string> start_detached(const std::string& program);

// The shell's agent launch: resolves "tavio-agent" next to the executable and starts it.
// Prints the start line on success; returns the fatal message on failure
// ("failed to find tavio-agent sidecar: ..." / "failed to spawn tavio-agent sidecar: ...").
std::optional<std::string> launch_agent();

}  // namespace tavio::shell
