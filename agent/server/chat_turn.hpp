#pragma once
// The conversation turn run for a chat input that is not a command.
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "session/session_state.hpp"

namespace tavio::server {

asio::awaitable<void> run_chat_turn(std::shared_ptr<SessionState> session, std::string content);

}  // namespace tavio::server
