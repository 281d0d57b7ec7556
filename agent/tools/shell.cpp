// The run_shell_command tool.
#include "common/utf8.hpp"
#include "i18n/i18n.hpp"
#include "process/process.hpp"
#include "process/sandbox.hpp"
#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools::detail {
namespace {

// Matched as plain, case-sensitive substrings anywhere in the command: "sudo rm -rf /home"
// contains the first and "ls 2> /dev/null" the last.
constexpr std::string_view DANGEROUS_CMDS[] = {"rm -rf /", "mkfs", "dd if=", "> /dev/"};
// Counted in characters, not bytes: 5000 two-byte characters keep all their 10000 bytes.
constexpr std::size_t OUTPUT_LIMIT = 5000;

// The status a shell reports for the command: its exit status, or 128 + the signal that ended it.
int shell_status(const process::ProcessResult& r) { return r.term_signal != 0 ? 128 + r.term_signal : r.exit_code; }

// The line that tells the model a failed command ran in the sandbox, in which mode, and what
// that mode refuses.
std::string sandbox_note(const Caller& caller, int status) {
  const std::string key = caller.sandbox == process::SandboxMode::offline ? "sandbox.note.offline" : "sandbox.note.project";
  return i18n::t(key, caller.locale, {{"status", std::to_string(status)}});
}

}  // namespace

// Checks the command, confines it if the caller's mode asks for that, runs it and turns the
// outcome into one text. Each early return replaces any output the command had already written.
std::string tool_run_shell(const json& args, const std::string& root, std::chrono::milliseconds limit,
                           std::stop_token stop, const Caller& caller) {
  const std::string command = string_arg(args, "command").value_or("");
  if (command.empty()) return "No command provided";
  for (std::string_view bad : DANGEROUS_CMDS) {
    if (command.find(bad) != std::string::npos) return "Blocked dangerous command: " + command;
  }
  process::ProcessSpec spec = process::shell_spec(command);
  spec.cwd = root;
  spec.stdin_mode = process::Stdin::inherit;
  spec.timeout = limit;
  spec.stop = std::move(stop);
  const bool confined = caller.sandbox != process::SandboxMode::off;
  // Declared outside the `if` because `spec` keeps a pointer to it, which must stay valid until
  // run_process returns.
  process::Confinement confinement;
  if (confined) {
    const process::SandboxPolicy policy =
        process::sandbox_policy(caller.sandbox, root, process::SandboxPlaces::from_environment());
    confinement = process::prepare_confinement(policy, process::sandbox_mechanisms());
    if (confinement.kind() == process::Confinement::Kind::unavailable) return i18n::t("sandbox.unavailable", caller.locale);
    spec.confinement = &confinement;
  }
  const process::ProcessResult r = process::run_process(spec);
  if (r.cancelled) return "Command stopped";
  if (!r.started()) return "Error: " + r.start_error;
  if (r.timed_out) return "Command timed out (30s limit)";
  // Both streams are checked before they are joined, so one bad byte in stderr also discards a
  // good stdout.
  for (const std::string* stream : {&r.out, &r.err}) {
    const std::string reason = process::utf8_error(*stream);
    if (!reason.empty()) return "Error: " + reason;
  }
  std::string output = r.out;
  if (!r.err.empty()) output += "\n" + r.err;
  output = cp_prefix(output, OUTPUT_LIMIT);
  if (output.empty()) output = "(no output)";
  // Added after the cut, so a long output cannot push the note out. A command killed by signal 9
  // is reported as 128 + 9 = 137. With mode off, a failing status leaves no trace in the text.
  if (confined && shell_status(r) != 0) output += "\n" + sandbox_note(caller, shell_status(r));
  return output;
}

}  // namespace tavio::tools::detail
