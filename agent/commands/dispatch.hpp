#pragma once
// Slash commands: every chat input that begins with "/" is answered here.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "session/session_state.hpp"

namespace tavio::commands {

struct CommandContext {
  std::shared_ptr<SessionState> session;
  std::string command;   // the command word, lower-cased, slash included
  std::string argument;  // the rest of the input, trimmed
  asio::any_io_executor loop;
  std::stop_token stop;  // of the handled message: every long wait of the command stops on it
};

// Runs the command; answers true in every case so the caller never starts a turn for it.
// A command stopped through `ctx.stop` sends nothing more and throws Cancelled.
asio::awaitable<bool> handle_slash_command(CommandContext ctx);

// The ordinary reply: `command_result` with the command word and `text`, then `done` with
// `rounds` 0.
void respond(const CommandContext& ctx, const std::string& text);

// The error reply: "Erro: " and the reason.
void respond_error(const CommandContext& ctx, std::string_view reason);

// "Comando desconhecido: <word>" and the pointer to /help.
std::string unknown_command_text(const std::string& word);

}  // namespace tavio::commands
