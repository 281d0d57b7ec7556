#include "conversations/keeping.hpp"

#include <chrono>
#include <ctime>
#include <functional>

#include "chat/chat_client.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "conversations/store.hpp"

namespace tavio::conversations {
namespace {

constexpr std::size_t TITLE_LENGTH = 60;

std::string local_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string title_of(const json& shown) {
  for (const json& item : shown) {
    if (item.value("type", "") != "user") continue;
    std::string text = item.value("content", "");
    for (char& c : text) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    if (cp_count(text) > TITLE_LENGTH) text = cp_prefix(text, TITLE_LENGTH) + "...";
    return text;
  }
  return {};
}

std::size_t count_users(const json& shown) {
  std::size_t n = 0;
  for (const json& item : shown) n += item.value("type", "") == "user" ? 1 : 0;
  return n;
}

}  // namespace

std::size_t history_fingerprint(const json& messages) {
  if (!messages.is_array() || messages.empty()) return 0;
  return std::hash<std::string>{}(dump_ascii(messages.back())) ^ (messages.size() * 0x9e3779b97f4a7c15ULL);
}

void begin_new_conversation(SessionState& session) {
  session.messages = json::array();
  session.conversation_id.clear();
  session.conversation_created.clear();
  session.shown = json::array();
  session.kept_fingerprint = 0;
}

asio::awaitable<void> keep_conversation(std::shared_ptr<SessionState> session) {
  if (session->project_path.empty()) co_return;
  if (session->messages.empty()) {
    // The history was cleared: what comes next is another conversation.
    if (!session->conversation_id.empty()) begin_new_conversation(*session);
    co_return;
  }
  const std::size_t fingerprint = history_fingerprint(session->messages);
  if (!session->conversation_id.empty() && fingerprint == session->kept_fingerprint) co_return;
  const auto now = std::chrono::system_clock::now();
  if (session->conversation_id.empty()) {
    session->conversation_id = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()) +
                               "-" + chat::random_hex(8);
    session->conversation_created = local_time(now);
  }
  ConversationInfo summary;
  summary.id = session->conversation_id;
  summary.updated = local_time(now);
  summary.updated_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The handled message has ended: nothing changes the session while its conversation is
  // written out on the worker. The job lets go of the session before it reports back, so the
  // session never ends on the worker (its watcher posts to the event loop).
  auto save = [held = session, summary, model = settings().model]() mutable -> std::string {
    const std::shared_ptr<SessionState> session = std::move(held);
    try {
      summary.title = title_of(session->shown);
      summary.user_messages = count_users(session->shown);
      json files = json::array();
      for (const auto& f : session->context_files) files.push_back(f);
      const json conversation = {{"id", summary.id},
                                 {"project_path", session->project_path},
                                 {"created", session->conversation_created},
                                 {"updated", summary.updated},
                                 {"model", model},
                                 {"context_files", std::move(files)},
                                 {"messages", session->messages},
                                 {"shown", session->shown}};
      save_conversation(session->project_path, summary, conversation);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::string error = co_await run_blocking(std::move(save));
  if (!error.empty()) {
    LOG_ERROR("Conversation not kept: {}", error);
    co_return;
  }
  session->kept_fingerprint = fingerprint;
}

std::string resume_conversation(SessionState& session, const json& conversation) {
  if (!conversation.is_object()) return "not a conversation";
  const auto messages = conversation.find("messages");
  if (messages == conversation.end() || !messages->is_array()) return "no messages";
  const json shown = conversation.value("shown", json::array());
  const json files = conversation.value("context_files", json::array());
  if (!shown.is_array() || !files.is_array()) return "wrong shape";
  for (const json& f : files) {
    if (!f.is_string()) return "wrong shape";
  }
  session.messages = *messages;
  session.shown = shown;
  session.context_files.clear();
  for (const json& f : files) session.context_files.insert(f.get<std::string>());
  session.conversation_id = conversation.value("id", "");
  session.conversation_created = conversation.value("created", "");
  session.kept_fingerprint = history_fingerprint(session.messages);
  const std::string model = conversation.value("model", "");
  if (!model.empty()) settings().model = model;
  return {};
}

}  // namespace tavio::conversations
