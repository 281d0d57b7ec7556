#pragma once
// One conversation turn: the user's request, the model's rounds with tools, the files it
// writes, and `done` (or `error` when the model cannot be reached).
#include <memory>
#include <stop_token>
#include <string>

#include "common/asio.hpp"
#include "session/session_state.hpp"

namespace tavio::conversation {

// Appends `content` to the history as a user entry and runs the turn to its end. A stop
// requested on `stop` ends it at once: the request in flight is aborted, a running program is
// killed, nothing more is written, the history keeps the completed rounds and a closing entry
// that says the answer was stopped, and Cancelled is thrown (nothing more is sent).
asio::awaitable<void> handle_message(std::shared_ptr<SessionState> session, std::string content,
                                     std::stop_token stop = {});

}  // namespace tavio::conversation
