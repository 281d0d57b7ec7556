// /mcp: the session's MCP servers: list them, add one (saved into the project's .mcp.json),
// remove one, connect them all. Replies are Portuguese.
#include <string>

#include "commands/families.hpp"
#include "commands/text.hpp"
#include "common/strings.hpp"
#include "mcp/manager.hpp"

namespace tavio::commands {
namespace {

// Caps the names shown for each server, not the count: a server with 25 tools is listed as "25
// tools" followed by its first 10 names.
constexpr std::size_t LISTED_TOOL_NAMES = 10;
constexpr std::string_view ADD_USAGE = "Uso: /mcp add <nome> http <url>\n      /mcp add <nome> stdio <comando>";

// Writes the held servers into the project's .mcp.json; the line added to the reply when that
// could not be done (the change to the held servers stands either way).
asio::awaitable<std::string> save(CommandContext& ctx, mcp::MCPManager& m) {
  const std::string& project = ctx.session->project_path;
  if (project.empty()) co_return "\nNenhum projeto aberto: .mcp.json nao foi salvo";
  const std::error_code ec = co_await m.save_config(project, ctx.stop);
  if (ec) co_return "\nErro ao salvar .mcp.json: " + ec.message();
  // An empty string means the file was written. mcp_add then puts its own success line in the
  // reply, while mcp_remove adds nothing.
  co_return std::string();
}

void mcp_list(CommandContext& ctx, const mcp::MCPManager& m) {
  const std::vector<mcp::ServerStatus> servers = m.status();
  if (servers.empty()) {
    respond(ctx, "Nenhum MCP server configurado.\n" + std::string(ADD_USAGE));
    return;
  }
  std::string text = "MCP Servers (" + std::to_string(servers.size()) + "):";
  for (const auto& s : servers) {
    text += "\n  " + std::string(s.connected ? "\u25CF" : "\u25CB") + " " + s.name + " (" + s.type + ") \u2014 " +
            std::to_string(s.tools) + " tools";
    if (!s.tool_names.empty()) {
      // The smaller of the two keeps the end iterator inside the vector: 3 names give 3, 25 give
      // 10.
      const std::size_t n = std::min(s.tool_names.size(), LISTED_TOOL_NAMES);
      text += "\n    tools: " +
              join(std::vector<std::string>(s.tool_names.begin(), s.tool_names.begin() + static_cast<std::ptrdiff_t>(n)), ", ");
    }
  }
  respond(ctx, text);
}

asio::awaitable<void> mcp_add(CommandContext& ctx, mcp::MCPManager& m, const std::string& name,
                              const std::string& rest) {
  if (name.empty() || rest.empty()) {
    respond(ctx, std::string(ADD_USAGE));
    co_return;
  }
  // Splits the type from its target: "stdio node server.js" gives head "stdio" and rest "node
  // server.js". A type without a target, as in "/mcp add fs stdio", gets the short usage line.
  const HeadAndRest typed = split_head(rest);
  if (typed.rest.empty()) {
    respond(ctx, "Uso: /mcp add " + name + " http <url>");
    co_return;
  }
  // The type is not checked here, so an unknown one such as "ftp" is reported as a failed
  // connection. Returning before save keeps a server that did not connect from being written to
  // .mcp.json by this command.
  if (!co_await m.add_server(name, typed.head, typed.rest, ctx.stop)) {
    respond(ctx, "MCP '" + name + "' falhou ao conectar");
    co_return;
  }
  // The server is looked up again by name and may be absent, in which case the reply says 0 tools.
  const mcp::MCPServer* server = m.find(name);
  const std::size_t tools = server ? server->status().tools : 0;
  const std::string saved = co_await save(ctx, m);
  respond(ctx, "MCP '" + name + "' conectado: " + std::to_string(tools) + " tools" +
                   (saved.empty() ? "\nSalvo em .mcp.json" : saved));
}

asio::awaitable<void> mcp_remove(CommandContext& ctx, mcp::MCPManager& m, const std::string& name) {
  if (name.empty()) {
    respond(ctx, "Uso: /mcp remove <nome>");
    co_return;
  }
  // An unknown name ends the command before save, so the file is not rewritten for nothing.
  if (!m.remove_server(name)) {
    respond(ctx, "MCP '" + name + "' nao encontrado");
    co_return;
  }
  const std::string saved = co_await save(ctx, m);
  respond(ctx, "MCP '" + name + "' removido" + saved);
}

asio::awaitable<void> mcp_connect(CommandContext& ctx, mcp::MCPManager& m) {
  const std::vector<std::string> names = co_await m.connect_all(ctx.stop);
  respond(ctx, "MCP: " + std::to_string(names.size()) + " servers conectados: " +
                   (names.empty() ? std::string("nenhum") : join(names, ", ")));
}

asio::awaitable<void> cmd_mcp(CommandContext& ctx) {
  const HeadAndRest first = split_head(ctx.argument);
  // Two splits peel off one word each: "add fs stdio node x" gives "add", then "fs" with the rest
  // "stdio node x". Only the subcommand is lowercased, so "/mcp LIST" works while names, URLs and
  // commands keep their case.
  const HeadAndRest second = split_head(first.rest);
  const std::string sub = first.head.empty() ? "list" : ascii_lower(first.head);
  // The manager is created on the first /mcp of a session that has none, so the handlers can take
  // it by reference without a null check.
  if (!ctx.session->mcp) ctx.session->mcp = std::make_shared<mcp::MCPManager>();
  // Held for the whole command, whatever happens to the session meanwhile.
  const std::shared_ptr<mcp::MCPManager> m = ctx.session->mcp;
  if (sub == "list") {
    mcp_list(ctx, *m);
  } else if (sub == "add") {
    co_await mcp_add(ctx, *m, second.head, second.rest);
  } else if (sub == "remove") {
    co_await mcp_remove(ctx, *m, second.head);
  } else if (sub == "connect") {
    co_await mcp_connect(ctx, *m);
  } else {
    respond(ctx, "Uso: /mcp [list|add|remove|connect]");
  }
}

}  // namespace

// The span points into a static array, so it stays valid after the return.
std::span<const CommandEntry> mcp_commands() {
  static constexpr CommandEntry COMMANDS[] = {{"/mcp", cmd_mcp}};
  return COMMANDS;
}

}  // namespace tavio::commands
