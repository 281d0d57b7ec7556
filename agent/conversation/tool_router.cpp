#include "conversation/tool_router.hpp"

#include "common/blocking.hpp"
#include "common/utf8.hpp"
#include "mcp/manager.hpp"
#include "tools/registry.hpp"
#include "tools/tools.hpp"

namespace tavio::conversation {

ToolArguments parse_tool_arguments(std::string text) {
  ToolArguments a;
  try {
    a.value = json::parse(text);
    a.is_json = true;
  } catch (const json::exception&) {
    a.value = json{{"raw", text}};
  }
  a.text = std::move(text);
  return a;
}

json offered_tools(const SessionState& session) {
  json tools = tools::agentic_tools();
  if (session.mcp && !session.mcp->empty()) {
    for (auto& t : session.mcp->get_all_tools()) tools.push_back(std::move(t));
  }
  return tools;
}

asio::awaitable<std::string> run_tool(std::shared_ptr<SessionState> session, std::string name, const ToolArguments& args,
                                      std::stop_token stop) {
  if (name.rfind("mcp_", 0) == 0) {
    // The manager is kept alive for the call even if a project switch replaces the session's.
    std::shared_ptr<mcp::MCPManager> manager = session->mcp;
    if (!manager) manager = std::make_shared<mcp::MCPManager>();  // holds nothing: answers the routing text
    std::string text = co_await manager->call_tool(name, args.value, stop);
    co_return is_valid_utf8(text) ? text : sanitize_utf8(text);
  }
  if (!args.is_json) co_return sanitize_utf8("Error: invalid JSON arguments: " + args.text);
  const std::string root = session->project_path;
  // The model asked: its shell commands run in the session's sandbox.
  const tools::Caller caller{session->sandbox_mode, session->locale};
  const tools::ToolEntry* entry = tools::find_builtin(name);
  // A look at one small folder or file is cheaper than handing it to a worker and back.
  if (entry && entry->quick && entry->quick(args.value, root)) co_return tools::run_builtin(name, args.value, root, stop, caller);
  auto run = [name, value = args.value, root, stop, caller] { return tools::run_builtin(name, value, root, stop, caller); };
  // A program may run for long: it gets a thread of its own and leaves the pool to quick work.
  if (entry && entry->runs_program) co_return co_await run_apart(std::move(run), stop);
  co_return co_await run_blocking(std::move(run), stop);
}

}  // namespace tavio::conversation
