/*
 * Looks up a slash command's word in one table built from all the command families and awaits its
 * handler. Handlers answer through respond(), which sends the result and then the closing `done`.
 * Exceptions from a handler become an error reply here, except for a cancel, which passes on to
 * the caller.
 */
#include "commands/dispatch.hpp"

#include <exception>
#include <map>

#include "commands/families.hpp"
#include "common/cancel.hpp"
#include "common/safe_write.hpp"
#include "protocol/messages.hpp"

namespace tavio::commands {
namespace {

const std::map<std::string_view, Handler>& command_table() {
  static const std::map<std::string_view, Handler> table = [] {
    std::map<std::string_view, Handler> t;
    for (auto family : {session_commands(), context_commands(), git_commands(), revert_commands(), rag_commands(),
                        agent_commands(), mcp_commands(), conversation_commands(),
                        sandbox_commands()}) {
      // emplace keeps the first entry for a word, so on a duplicate the family listed earlier
      // wins.
      for (const CommandEntry& e : family) t.emplace(e.word, e.handler);
    }
    return t;
  }();
  return table;
}

}  // namespace

void respond(const CommandContext& ctx, const std::string& text) {
  ctx.session->send(protocol::command_result_msg(ctx.command, text));
  ctx.session->send(protocol::done_msg(0));
}

void respond_error(const CommandContext& ctx, std::string_view reason) {
  respond(ctx, "Erro: " + std::string(reason));
}

std::string unknown_command_text(const std::string& word) {
  return "Comando desconhecido: " + word + "\nDigite /help para ver os comandos disponiveis.";
}

asio::awaitable<bool> handle_slash_command(CommandContext ctx) {
  const auto& table = command_table();
  const auto it = table.find(ctx.command);
  if (it == table.end()) {
    respond(ctx, unknown_command_text(ctx.command));
    co_return true;
  }
  if (has_nul(ctx.argument)) {
    // Arguments name files and folders, or are handed to programs: none can hold a NUL byte.
    respond_error(ctx, "argumento invalido: contem um byte NUL");
    co_return true;
  }
  std::string failure;
  try {
    co_await it->second(ctx);
  } catch (const Cancelled&) {
    // Must be caught ahead of std::exception, so that a cancelled command gets no error reply.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty failure means success below, so an exception without a text needs one here.
    if (failure.empty()) failure = "falha inesperada";
  } catch (...) {
    failure = "falha inesperada";
  }
  if (!failure.empty()) respond_error(ctx, failure);
  co_return true;
}

}  // namespace tavio::commands
