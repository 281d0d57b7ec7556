/*
 * Turns a RunSpec into a process run off the event loop and sums up its result in one RunOutput.
 * The spec builders fill in the argument list or shell line, run_in_project adds the folder, and
 * both paths end in run_command, the one place that starts a process. Errors travel back as text
 * in `error`, not as exit codes.
 */
#include "commands/runner.hpp"

#include <utility>

#include "common/blocking.hpp"

namespace tavio::commands {

asio::awaitable<RunOutput> run_command(RunSpec spec, std::stop_token stop) {
  // An empty argv gives the shell an empty line, because front() on an empty vector is undefined.
  process::ProcessSpec ps = spec.shell ? process::shell_spec(spec.argv.empty() ? std::string() : spec.argv.front())
                                       : process::ProcessSpec{};
  if (!spec.shell) ps.argv = spec.argv;
  ps.cwd = spec.cwd;
  ps.stdin_mode = process::Stdin::null;
  ps.timeout = spec.timeout;
  ps.stop = stop;
  const std::string program = spec.shell ? std::string("sh") : (spec.argv.empty() ? std::string() : spec.argv[0]);

  auto job = [ps = std::move(ps)] { return process::run_process(ps); };
  // The stop token goes both to the process and to this wait.
  process::ProcessResult r = co_await run_apart(std::move(job), stop);

  RunOutput o;
  o.timed_out = r.timed_out;
  o.exit_code = r.exit_code;
  o.out = std::move(r.out);
  o.err = std::move(r.err);
  // The first failure wins: start, then time-out, then encoding. A program that exits with 3
  // leaves `error` empty, so ok() is true.
  if (!r.started()) {
    o.error = r.start_error;
  } else if (r.timed_out) {
    o.error = program + " excedeu o tempo limite de " + std::to_string(spec.timeout.count()) + "s";
  } else if (spec.need_text) {
    std::string bad = process::utf8_error(o.out);
    if (bad.empty()) bad = process::utf8_error(o.err);
    if (!bad.empty()) o.error = bad;
  }
  co_return o;
}

asio::awaitable<RunOutput> run_in_project(const std::string& project, RunSpec spec, std::stop_token stop) {
  if (project.empty()) {
    RunOutput o;
    o.error = "nenhum projeto aberto";
    co_return o;
  }
  // Replaces any cwd the caller had set.
  spec.cwd = project;
  co_return co_await run_command(std::move(spec), std::move(stop));
}

RunSpec program_spec(std::vector<std::string> argv, std::chrono::seconds timeout) {
  RunSpec s;
  s.argv = std::move(argv);
  s.timeout = timeout;
  return s;
}

RunSpec shell_line_spec(std::string command_line, std::chrono::seconds timeout) {
  RunSpec s;
  s.argv = {std::move(command_line)};
  s.shell = true;
  s.timeout = timeout;
  return s;
}

ArgvOrError argv_with_words(std::vector<std::string> leading, std::string_view text) {
  ArgvOrError r;
  process::Words w = process::split_words(text);
  if (!w.ok()) {
    r.error = w.error;
    return r;
  }
  r.argv = std::move(leading);
  for (auto& word : w.words) r.argv.push_back(std::move(word));
  return r;
}

}  // namespace tavio::commands
