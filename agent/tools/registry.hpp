#pragma once
// The built-in tools as one table: each entry holds the tool's name, the definition offered to
// the model, how a call runs, and whether a call is known to be small before it runs. The
// dispatcher, the definitions list and the quick-call test all read this table.
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {

struct ToolEntry {
  std::string_view name;
  // The definition in the chat-completions form; null for a tool the model is not offered.
  json definition;
  // Runs a call with its parsed arguments in the project `root`. Failures are thrown as
  // std::exception and become "Error executing <name>: <reason>".
  std::string (*run)(const json& args, const std::string& root, std::stop_token stop, const Caller& caller);
  // A call whose work is small and known to be so before it runs; null: never.
  bool (*quick)(const json& args, const std::string& root) = nullptr;
  // A call runs an outside program and may wait on it for long.
  bool runs_program = false;
};

// Every built-in tool, offered ones in the order the model sees them.
std::span<const ToolEntry> builtin_tools();

// The entry of that name, or null.
const ToolEntry* find_builtin(std::string_view name);

// Runs a call of a built-in tool (or answers "Unknown tool: <name>") with parsed arguments.
// Never throws; the result is valid UTF-8.
std::string run_builtin(std::string_view name, const json& args, const std::string& root, std::stop_token stop = {},
                        const Caller& caller = {});

}  // namespace tavio::tools
