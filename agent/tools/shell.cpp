// The run_shell_command tool.
#include "common/utf8.hpp"
#include "process/process.hpp"
#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools::detail {
namespace {

constexpr std::string_view DANGEROUS_CMDS[] = {"rm -rf /", "mkfs", "dd if=", "> /dev/"};
constexpr std::size_t OUTPUT_LIMIT = 5000;

}  // namespace

std::string tool_run_shell(const json& args, const std::string& root, std::chrono::milliseconds limit,
                           std::stop_token stop) {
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
  const process::ProcessResult r = process::run_process(spec);
  if (r.cancelled) return "Command stopped";
  if (!r.started()) return "Error: " + r.start_error;
  if (r.timed_out) return "Command timed out (30s limit)";
  for (const std::string* stream : {&r.out, &r.err}) {
    const std::string reason = process::utf8_error(*stream);
    if (!reason.empty()) return "Error: " + reason;
  }
  std::string output = r.out;
  if (!r.err.empty()) output += "\n" + r.err;
  output = cp_prefix(output, OUTPUT_LIMIT);
  return output.empty() ? "(no output)" : output;
}

}  // namespace tavio::tools::detail
