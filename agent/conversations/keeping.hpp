#pragma once
// A session's conversation kept as it goes: saved after each handled message that changed the
// history, and made the session's again by a resume.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "conversations/store.hpp"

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

// A chat message becomes the conversation's next user message: recorded as shown, numbered
// (from 1) and announced to the client with `user_message`. A conversation that has none yet
// takes its id here. Returns where the answer's file writes belong.
checkpoint::Origin begin_user_message(SessionState& session, const std::string& text);

// The conversation as the client draws it: what was shown, without the agent's own marks.
json drawn_conversation(const SessionState& session);

// The user messages and the files the answers to each wrote, oldest first.
struct UserMessage {
  int number = 0;
  std::string text;
  std::vector<std::string> files;  // in the order first written, each once
};
std::vector<UserMessage> user_messages(const SessionState& session);

// Why the conversation cannot be cut before user message `number`: no such message, or the
// history before it was replaced since (a compaction, a load); none when it can.
std::optional<std::string> cut_problem(const SessionState& session, int number);

// Cuts the history to what came before user message `number`, and what was shown with it.
// Does nothing when cut_problem has a reason.
void cut_before(SessionState& session, int number);

// `conversation_list`: the kept conversations as /sessions numbers them, the current one marked.
json conversation_list_msg(const std::vector<ConversationInfo>& list, const std::string& current_id);

// Identifies the first `count` entries of the history (cheaply: the count and the last of them);
// all of it by default.
std::size_t history_fingerprint(const json& messages, std::optional<std::size_t> count = std::nullopt);

}  // namespace tavio::conversations
