#pragma once
// The kept conversations of a project: one JSON file per conversation in
// ~/.tavio-code/conversations/<project>/, <project> being the SHA-256 (hex) of the project's
// absolute path with its symbolic links resolved. A file reads
//   {"summary":{"id","updated","updated_ms","title","user_messages"},
//   "conversation":{"id","project_path","created","updated","model","context_files","messages","shown"}}
// with the summary alone on the first line, so a listing reads only the files' heads. A project
// keeps its newest MAX_CONVERSATIONS conversations.
//
// Every function here does file work: call it on the worker pool, never on the event loop.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tavio::conversations {

inline constexpr std::size_t MAX_CONVERSATIONS = 50;

struct ConversationInfo {
  std::string id;
  std::string updated;          // local time, "YYYY-MM-DD HH:MM:SS"
  long long updated_ms = 0;     // the same as milliseconds since the epoch: the listing's order
  std::size_t user_messages = 0;
  std::string title;            // the first user message, cut to about 60 characters
};

// The folder of the project's conversations (for the current $HOME).
std::string conversations_folder(const std::string& project_root);

// Writes the conversation (its `id` names the file) with its summary through the safe write,
// then drops the oldest files beyond MAX_CONVERSATIONS and returns their ids. Throws
// std::runtime_error when the file cannot be written.
std::vector<std::string> save_conversation(const std::string& project_root, const ConversationInfo& summary, const json& conversation);

// Removes the conversation's file, if any.
void remove_conversation(const std::string& project_root, const std::string& id);

// The project's conversations, newest first. A file that cannot be read, or that was cut short,
// is left out and logged.
std::vector<ConversationInfo> list_conversations(const std::string& project_root);

// The conversation of that id; none (logged) when its file is missing or cannot be read.
std::optional<json> load_conversation(const std::string& project_root, const std::string& id);

}  // namespace tavio::conversations
