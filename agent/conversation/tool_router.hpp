#pragma once
// Where a turn's tools come from and where each call runs: the built-in tools (small looks
// inline, everything else on the worker pool) and the tools of the session's MCP servers
// ("mcp_" names, sent to the session's manager). A call's arguments are parsed once.
#include <memory>
#include <stop_token>
#include <string>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "session/session_state.hpp"

namespace tavio::conversation {

// A call's arguments as the model wrote them and as parsed: JSON text becomes its value; text
// that is not JSON becomes {"raw": text} (what the client and the MCP servers are shown).
struct ToolArguments {
  std::string text;
  json value;
  bool is_json = false;
};
ToolArguments parse_tool_arguments(std::string text);

// The tools offered while the model explores: the built-in ones, then the tools of the
// session's connected MCP servers when it holds any.
json offered_tools(const SessionState& session);

// Runs one call and answers its result text (failures included); throws only Cancelled.
asio::awaitable<std::string> run_tool(std::shared_ptr<SessionState> session, std::string name, const ToolArguments& args,
                                      std::stop_token stop);

}  // namespace tavio::conversation
