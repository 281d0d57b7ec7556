#pragma once
// One conversation turn: the user's request, the model's rounds with tools, the files it
// writes, and `done` (or `error` when the model cannot be reached).
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "session/session_state.hpp"

namespace tavio::conversation {

// Appends `content` to the history as a user entry and runs the turn to its end.
asio::awaitable<void> handle_message(std::shared_ptr<SessionState> session, std::string content);

}  // namespace tavio::conversation
