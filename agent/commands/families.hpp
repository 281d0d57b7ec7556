#pragma once
// The command words of each family and the coroutine that answers each.
#include <span>
#include <string_view>

#include "commands/dispatch.hpp"

namespace tavio::commands {

// A command handler. The context outlives the call: the dispatcher awaits it at once.
using Handler = asio::awaitable<void> (*)(CommandContext&);

struct CommandEntry {
  std::string_view word;
  Handler handler;
};

// Session: the conversation history, the context list, the model and the language.
std::span<const CommandEntry> session_commands();
// Context and code: the context list, the project's files, reference material, handed-on
// requests, the clipboard, and the user's shell, test and lint commands.
std::span<const CommandEntry> context_commands();
// git and GitHub.
std::span<const CommandEntry> git_commands();
// The checkpoints of the agent's edits: /revert.
std::span<const CommandEntry> revert_commands();
// The retrieval indexes and the sequential mode of plans: /rag.
std::span<const CommandEntry> rag_commands();
// Subagents on other model providers: /agent.
std::span<const CommandEntry> agent_commands();
// The session's MCP servers: /mcp.
std::span<const CommandEntry> mcp_commands();
// The project's kept conversations: /sessions, /resume.
std::span<const CommandEntry> conversation_commands();
// The sandbox of the model's shell commands: /sandbox.
std::span<const CommandEntry> sandbox_commands();

}  // namespace tavio::commands
