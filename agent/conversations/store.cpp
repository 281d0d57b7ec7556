/*
 * Stores each conversation as one JSON file in a folder derived from its project's root. The
 * file's first line holds a short summary, so list_conversations can describe a conversation
 * without parsing its body, while load_conversation parses the whole file and returns the inner
 * conversation. save_conversation writes a file and then prunes the oldest beyond the limit,
 * returning the ids it removed. Saving and removing share one mutex; listing and loading do not
 * take it.
 */
#include "conversations/store.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/store.hpp"
#include "common/log.hpp"
#include "common/safe_write.hpp"
#include "config/config.hpp"

namespace fs = std::filesystem;

namespace tavio::conversations {
namespace {

// The text a file must begin with. save_conversation writes it and read_summary matches it byte
// for byte, so changing it makes files already written unlistable.
constexpr std::string_view HEAD_PREFIX = R"({"summary":)";
constexpr std::size_t HEAD_LIMIT = 64 * 1024;

// Saves of one process never interleave their pruning.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// An id is used as a file name, so slashes and dots are refused and it cannot lead out of the
// folder. The cast matters because isalnum is undefined for negative char values.
bool valid_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

std::string file_of(const std::string& folder, const std::string& id) { return folder + "/" + id + ".json"; }

json summary_json(const ConversationInfo& s) {
  return json{{"id", s.id}, {"updated", s.updated}, {"updated_ms", s.updated_ms}, {"title", s.title},
              {"user_messages", s.user_messages}};
}

// The summary on a file's first line; none when the file is not a whole conversation file.
std::optional<ConversationInfo> read_summary(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head;
  std::getline(in, head);
  // The prefix test comes before head.back(), which needs a non-empty string. The comma must end
  // the line, since the conversation follows on the next one.
  if (!in || head.size() > HEAD_LIMIT || !head.starts_with(HEAD_PREFIX) || head.back() != ',') return std::nullopt;
  // A file cut short does not end its outer object.
  in.seekg(-2, std::ios::end);
  char tail[2] = {};
  if (!in.read(tail, 2) || tail[0] != '}' || tail[1] != '\n') return std::nullopt;
  // Cuts off the prefix and the final comma: {"summary":{"id":"a"}, leaves {"id":"a"}. With
  // exceptions turned off, bad JSON gives a discarded value, which fails the object test below.
  const json s = json::parse(head.begin() + static_cast<std::ptrdiff_t>(HEAD_PREFIX.size()), head.end() - 1, nullptr, false);
  if (!s.is_object()) return std::nullopt;
  ConversationInfo info;
  try {
    info.id = s.at("id").get<std::string>();
    info.updated = s.at("updated").get<std::string>();
    info.updated_ms = s.at("updated_ms").get<long long>();
    info.title = s.at("title").get<std::string>();
    info.user_messages = s.at("user_messages").get<std::size_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The id must match the file's own name, because loading and removing find the file again from
  // the id alone.
  if (!valid_id(info.id) || path.stem().string() != info.id) return std::nullopt;
  return info;
}

}  // namespace

std::string conversations_folder(const std::string& project_root) {
  // Hashing the resolved root gives a folder name without path separators, and the same root leads
  // to the same folder each time.
  return config::tavio_home() + "/conversations/" + checkpoint::sha256_hex(checkpoint::detail::resolved_root(project_root));
}

std::vector<std::string> save_conversation(const std::string& project_root, const ConversationInfo& summary, const json& conversation) {
  // Failures up to and including the write are thrown, and nothing is pruned unless the new file
  // was written.
  if (!valid_id(summary.id)) throw std::runtime_error("invalid conversation id");
  const std::string folder = conversations_folder(project_root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder + ": " + ec.message());
  std::string text(HEAD_PREFIX);
  text += dump_ascii(summary_json(summary));
  // The line break here is what lets read_summary stop after the summary; the closing brace and
  // newline added last are the ending it checks for.
  text += ",\n\"conversation\":";
  text += dump_ascii(conversation);
  text += "}\n";
  // Taken once the text is built, and held through both the write and the pruning.
  std::lock_guard lock(store_mutex());
  if (const std::error_code written = write_file_safely(file_of(folder, summary.id), text)) {
    throw std::runtime_error("cannot write the conversation: " + written.message());
  }
  // The oldest go first, by their files' times (the newest is the one just written).
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::error_code time_ec;
    const auto time = fs::last_write_time(it->path(), time_ec);
    // A file whose time cannot be read is left out, so it neither counts towards the limit nor
    // gets removed.
    if (!time_ec) files.emplace_back(time, it->path());
  }
  std::vector<std::string> dropped;
  if (files.size() <= MAX_CONVERSATIONS) return dropped;
  std::sort(files.begin(), files.end());
  // Removes just the surplus from the old end: with a limit of 3 and 5 files, indexes 0 and 1 go.
  // Adding on the left avoids an unsigned subtraction.
  for (std::size_t i = 0; i + MAX_CONVERSATIONS < files.size(); ++i) {
    // Equal file times are ordered by path, so the file just written could sort among the oldest;
    // it is passed over even then.
    if (files[i].second.stem().string() == summary.id) continue;
    std::error_code removed;
    fs::remove(files[i].second, removed);
    if (removed) {
      LOG_WARN("Conversation {} not removed: {}", files[i].second.string(), removed.message());
    } else {
      // Only conversations really removed are reported, so one that could not be deleted keeps its
      // checkpoints.
      dropped.push_back(files[i].second.stem().string());
    }
  }
  return dropped;
}

void remove_conversation(const std::string& project_root, const std::string& id) {
  if (!valid_id(id)) return;
  std::lock_guard lock(store_mutex());
  std::error_code ec;
  // A file that is already gone is not an error for fs::remove, so nothing is logged for it.
  fs::remove(file_of(conversations_folder(project_root), id), ec);
  if (ec) LOG_WARN("Conversation {} not removed: {}", id, ec.message());
}

std::vector<ConversationInfo> list_conversations(const std::string& project_root) {
  const std::string folder = conversations_folder(project_root);
  std::vector<ConversationInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json" || it->path().filename().string().starts_with(".")) continue;
    if (auto info = read_summary(it->path())) {
      out.push_back(std::move(*info));
    } else {
      LOG_WARN("Conversation file skipped (unreadable): {}", it->path().string());
    }
  }
  std::sort(out.begin(), out.end(), [](const ConversationInfo& a, const ConversationInfo& b) {
    // Newest first; equal times fall back to the id, so the order does not depend on how the
    // directory is walked.
    return a.updated_ms != b.updated_ms ? a.updated_ms > b.updated_ms : a.id > b.id;
  });
  return out;
}

std::optional<json> load_conversation(const std::string& project_root, const std::string& id) {
  if (!valid_id(id)) return std::nullopt;
  const std::string path = file_of(conversations_folder(project_root), id);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const json data = json::parse(in, nullptr, false);
  if (!data.is_object() || !data.contains("conversation") || !data.at("conversation").is_object()) {
    LOG_WARN("Conversation file skipped (unreadable): {}", path);
    return std::nullopt;
  }
  const json& c = data.at("conversation");
  if (!c.contains("messages") || !c.at("messages").is_array()) {
    LOG_WARN("Conversation file skipped (no messages): {}", path);
    return std::nullopt;
  }
  // Returns the inner object without the summary, in the form resume_conversation takes.
  return c;
}

}  // namespace tavio::conversations
