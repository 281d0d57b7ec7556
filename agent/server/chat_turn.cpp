#include "server/chat_turn.hpp"

#include "protocol/messages.hpp"

namespace tavio::server {

// The agent has no conversation loop yet: the client is told so instead of waiting forever.
asio::awaitable<void> run_chat_turn(std::shared_ptr<SessionState> session, std::string) {
  session->send(protocol::error_msg("Conversation is not available in this build"));
  co_return;
}

}  // namespace tavio::server
