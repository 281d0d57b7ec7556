#pragma once
// A session's conversation kept as it goes: saved after each handled message that changed the
// history, and made the session's again by a resume.
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "session/session_state.hpp"

namespace tavio::conversations {

// Saves the session's conversation (on the worker pool) when its history changed since it was
// last kept; its first save gives a new conversation its id. An emptied history ends the
// conversation: the next message begins a new one. Never throws; a save that fails is logged.
asio::awaitable<void> keep_conversation(std::shared_ptr<SessionState> session);

// The session's conversation begins anew: the history and what was shown are dropped (the
// conversation so far stays kept).
void begin_new_conversation(SessionState& session);

// Makes a kept conversation the session's: its history, context list, model and what was shown.
// Returns the reason when its shape is wrong; the session is then unchanged.
std::string resume_conversation(SessionState& session, const json& conversation);

// Identifies the history as it stands (cheaply: its length and its last entry).
std::size_t history_fingerprint(const json& messages);

}  // namespace tavio::conversations
