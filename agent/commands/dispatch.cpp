#include "commands/dispatch.hpp"

#include "protocol/messages.hpp"

namespace tavio::commands {

void respond(const CommandContext& ctx, const std::string& text) {
  ctx.session->send(protocol::command_result_msg(ctx.command, text));
  ctx.session->send(protocol::done_msg(0));
}

asio::awaitable<bool> handle_slash_command(CommandContext ctx) {
  respond(ctx, "Comando desconhecido: " + ctx.command + "\nDigite /help para ver os comandos disponiveis.");
  co_return true;
}

}  // namespace tavio::commands
