/*
 * Keeps two records of a session in step: `messages`, the history, and `shown`, what was
 * displayed. begin_user_message stamps each shown user message with a number, its place in the
 * history and a fingerprint of the history before it; cut_problem and cut_before use those stamps
 * to rewind both records to that point. keep_conversation compares fingerprints to decide whether
 * to save and hands the writing to a worker, while resume_conversation fills a session from a
 * saved conversation. A `kept_fingerprint` of 0 stands for nothing kept.
 */
#include "conversations/keeping.hpp"

#include <algorithm>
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

// localtime_r fills the caller's own `tm` rather than a shared static one, so calls on different
// threads do not overwrite each other's result.
std::string local_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The first user item decides the title, even when its text is empty; with no user item the title
// is empty.
std::string title_of(const json& shown) {
  for (const json& item : shown) {
    if (item.value("type", "") != "user") continue;
    std::string text = item.value("content", "");
    for (char& c : text) {
      // Line breaks and tabs become spaces one for one, so the title stays on one line and its
      // length does not change.
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    // The limit applies before the dots are added: a text that cp_count puts at 61 keeps its first
    // 60 and gains "...", while one of exactly 60 stays whole.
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

long long now_ms(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// A conversation that has no id yet takes one.
void name_conversation(SessionState& session) {
  if (!session.conversation_id.empty()) return;
  const auto now = std::chrono::system_clock::now();
  // The id becomes a file name, so it must pass the store's valid_id: letters, digits and hyphens
  // only. The creation time comes from the same `now` as the id's leading milliseconds.
  session.conversation_id = std::to_string(now_ms(now)) + "-" + chat::random_hex(8);
  session.conversation_created = local_time(now);
}

// Gives 0 for an item without a whole number. Numbers given out start at 1, so 0 cannot be
// mistaken for one of them.
int number_of(const json& item) {
  const auto n = item.find("number");
  return n != item.end() && n->is_number_integer() ? n->get<int>() : 0;
}

// The object test must come first, because json::value throws on anything that is not an object.
bool is_user(const json& item) { return item.is_object() && item.value("type", "") == "user"; }

}  // namespace

std::size_t history_fingerprint(const json& messages, std::optional<std::size_t> count) {
  if (!messages.is_array()) return 0;
  // A count beyond the end is clamped to the whole history. Callers that need to tell the two
  // apart compare sizes first, as cut_problem does.
  const std::size_t n = std::min(count.value_or(messages.size()), messages.size());
  if (n == 0) return 0;
  // Only the last entry is serialized, so the cost does not grow with the length of the history.
  // Mixing in `n` gives different values to two histories that end in the same entry but differ in
  // length.
  return std::hash<std::string>{}(dump_ascii(messages[n - 1])) ^ (n * 0x9e3779b97f4a7c15ULL);
}

// Must run before the new message is appended to `session.messages`: the size at this moment is
// recorded as the message's index, and a later cut removes everything from that index on.
checkpoint::Origin begin_user_message(SessionState& session, const std::string& text) {
  name_conversation(session);
  int number = 1;
  for (const json& item : session.shown) {
    // Takes one more than the highest number still shown. With 1, 2 and 3 shown the next is 4;
    // after a cut before 2 only 1 remains, so 2 is given out again.
    if (is_user(item)) number = std::max(number, number_of(item) + 1);
  }
  const std::size_t history_index = session.messages.size();
  session.shown.push_back(json{{"type", "user"},
                               {"content", text},
                               {"number", number},
                               {"history_index", history_index},
                               {"history_prefix", history_fingerprint(session.messages, history_index)}});
  session.send(json{{"type", "user_message"}, {"number", number}});
  return {session.conversation_id, number};
}

json conversation_list_msg(const std::vector<ConversationInfo>& list, const std::string& current_id) {
  json items = json::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ConversationInfo& c = list[i];
    // Numbers count from 1 in the order of `list`, so the caller must pass the list in the same
    // order it uses to look a number up.
    items.push_back(json{{"number", i + 1},
                         {"id", c.id},
                         {"title", c.title},
                         {"updated", c.updated},
                         {"user_messages", c.user_messages},
                         {"current", !current_id.empty() && c.id == current_id}});
  }
  return json{{"type", "conversation_list"}, {"conversations", std::move(items)}};
}

json drawn_conversation(const SessionState& session) {
  json messages = json::array();
  for (const json& item : session.shown) {
    if (!is_user(item)) {
      messages.push_back(item);
      continue;
    }
    // User items are rebuilt from three fields, which leaves `history_index` and `history_prefix`
    // out of what the client gets; other items pass unchanged.
    messages.push_back(json{{"type", "user"}, {"content", item.value("content", "")}, {"number", number_of(item)}});
  }
  return json{{"type", "conversation"}, {"id", session.conversation_id}, {"messages", std::move(messages)}};
}

std::vector<UserMessage> user_messages(const SessionState& session) {
  std::vector<UserMessage> out;
  for (const json& item : session.shown) {
    if (is_user(item)) {
      out.push_back(UserMessage{number_of(item), item.value("content", ""), {}});
    } else if (!out.empty() && item.is_object() && item.value("type", "") == "file_edit") {
      const std::string path = item.value("path", "");
      auto& files = out.back().files;
      if (!path.empty() && std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    }
  }
  return out;
}

namespace {

// Gives the end iterator when no user message has the number, so callers check before they
// dereference.
json::const_iterator user_item(const json& shown, int number) {
  return std::find_if(shown.begin(), shown.end(), [&](const json& item) { return is_user(item) && number_of(item) == number; });
}

}  // namespace

std::optional<std::string> cut_problem(const SessionState& session, int number) {
  const auto at = user_item(session.shown, number);
  if (at == session.shown.end()) return "no such message";
  const auto index = at->find("history_index");
  // Without an unsigned index there is no position to cut at, so the message stays in `shown` but
  // cannot be rewound to.
  if (index == at->end() || !index->is_number_unsigned()) return "the message has no place in the history";
  const std::size_t h = index->get<std::size_t>();
  // The history before the message must be as it was then.
  if (h > session.messages.size() ||
      history_fingerprint(session.messages, h) != at->value("history_prefix", std::size_t{0})) {
    return "the history was replaced since";
  }
  return std::nullopt;
}

void cut_before(SessionState& session, int number) {
  // Past this check the item exists, its index is an unsigned number and it lies within the
  // history, so the lookups and the iterator arithmetic below need no tests of their own.
  if (cut_problem(session, number)) return;
  const auto at = user_item(session.shown, number);
  const std::size_t h = at->at("history_index").get<std::size_t>();
  // Entries 0 to h-1 stay. If message 2 was recorded at index 4 of a history that now has 8
  // entries, entries 4 to 7 go; an index of 0 empties the history.
  session.messages.erase(session.messages.begin() + static_cast<std::ptrdiff_t>(h), session.messages.end());
  session.shown.erase(at, session.shown.cend());
  // The numbers from the cut on will be given out again, and a leftover mark would then apply to a
  // new message.
  std::erase_if(session.reverted_messages, [&](int n) { return n >= number; });
}

void begin_new_conversation(SessionState& session) {
  session.messages = json::array();
  session.conversation_id.clear();
  session.conversation_created.clear();
  session.shown = json::array();
  session.reverted_messages.clear();
  // Without this reset, the next keep_conversation on the still empty history would take the
  // session for one rewound to its start and go on to remove a kept conversation.
  session.kept_fingerprint = 0;
}

asio::awaitable<void> keep_conversation(std::shared_ptr<SessionState> session) {
  if (session->project_path.empty()) co_return;
  if (session->messages.empty()) {
    // Rewound to its first message: an empty conversation is not listed; it carries on under
    // its id with the next message.
    if (session->kept_fingerprint != 0) {
      auto forget = [root = session->project_path, id = session->conversation_id] { remove_conversation(root, id); };
      co_await run_blocking(std::move(forget));
      session->kept_fingerprint = 0;
    }
    co_return;
  }
  const std::size_t fingerprint = history_fingerprint(session->messages);
  // Skips the write when the history's length and last entry are as they were at the last save or
  // resume.
  if (session->kept_fingerprint != 0 && fingerprint == session->kept_fingerprint) co_return;
  name_conversation(*session);
  const auto now = std::chrono::system_clock::now();
  ConversationInfo summary;
  summary.id = session->conversation_id;
  summary.updated = local_time(now);
  summary.updated_ms = now_ms(now);
  // The handled message has ended: nothing changes the session while its conversation is
  // written out on the worker. The job lets go of the session before it reports back, so the
  // session never ends on the worker (its watcher posts to the event loop).
  struct Saved {
    std::string error;
    std::vector<std::string> dropped;  // conversations no longer kept
  };
  // The model is read here, before the job goes to the worker. The lambda is mutable so that the
  // captured pointer can be moved out of it.
  auto save = [held = session, summary, model = settings().model]() mutable -> Saved {
    const std::shared_ptr<SessionState> session = std::move(held);
    Saved saved;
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
                                 {"shown", session->shown},
                                 {"reverted", session->reverted_messages}};
      // Reports which older conversations were pruned to make room, so that their checkpoints can
      // be dropped below.
      saved.dropped = save_conversation(session->project_path, summary, conversation);
    } catch (const std::exception& e) {
      saved.error = e.what();
      return saved;
    }
    // Their checkpoints go with the conversations no longer kept.
    try {
      checkpoint::drop_conversations(session->project_path, saved.dropped);
    } catch (const std::exception& e) {
      LOG_WARN("Checkpoints of dropped conversations not removed: {}", e.what());
    }
    return saved;
  };
  const Saved saved = co_await run_blocking(std::move(save));
  if (!saved.error.empty()) {
    LOG_ERROR("Conversation not kept: {}", saved.error);
    co_return;
  }
  // Set only after a successful save, so a failed one is tried again at the next call even if the
  // history has not changed.
  session->kept_fingerprint = fingerprint;
}

std::string resume_conversation(SessionState& session, const json& conversation) {
  if (!conversation.is_object()) return "not a conversation";
  const auto messages = conversation.find("messages");
  if (messages == conversation.end() || !messages->is_array()) return "no messages";
  const json shown = conversation.value("shown", json::array());
  const json files = conversation.value("context_files", json::array());
  // The shapes of the lists are checked before the first assignment, so these refusals leave the
  // session as it was.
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
  session.reverted_messages.clear();
  if (const auto reverted = conversation.find("reverted"); reverted != conversation.end() && reverted->is_array()) {
    for (const json& n : *reverted) {
      // Entries that are not whole numbers are passed over rather than refusing the conversation.
      if (n.is_number_integer()) session.reverted_messages.push_back(n.get<int>());
    }
  }
  // The history just loaded counts as already kept, so it is not written again until it changes.
  session.kept_fingerprint = history_fingerprint(session.messages);
  const std::string model = conversation.value("model", "");
  // A conversation saved without a model leaves the current setting in place.
  if (!model.empty()) settings().model = model;
  return {};
}

}  // namespace tavio::conversations
