// The checkpoint store of a project: its index, its content files and the lock that guards them.
#include "checkpoint/store.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/stat.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_write.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "tools/tools.hpp"

namespace fs = std::filesystem;

namespace tavio::checkpoint {
namespace detail {
namespace {

// Keeps a project's checkpoints on disk as one JSON index plus content files named by the SHA-256
// of their bytes. Opening a ProjectStore resolves the project root, takes the mutex of that
// project's folder and loads the index; callers then edit the vector in memory, oldest checkpoint
// first. Nothing they change there lasts until save(), which prunes, writes the index and removes
// content no checkpoint refers to. New content goes in through put_content() before the save that
// records its hash.
constexpr const char* INDEX_FILE = "index.json";
constexpr const char* CONTENT_FOLDER = "content";

// One mutex per project folder for the whole process; folders are few, so none is ever dropped.
std::mutex& folder_mutex(const std::string& folder) {
  static std::mutex registry_mutex;
  // A std::map never moves its elements, so a returned reference stays valid while other folders
  // are added. The registry lock covers the lookup alone; the caller locks the folder's mutex
  // afterwards.
  static std::map<std::string, std::mutex> registry;
  std::lock_guard lock(registry_mutex);
  return registry[folder];
}

std::string text_member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The index's checkpoints; entries of the wrong shape are skipped.
std::vector<Checkpoint> parse_index(const json& index) {
  std::vector<Checkpoint> out;
  if (!index.is_object() || !index.contains("checkpoints") || !index["checkpoints"].is_array()) return out;
  for (const json& c : index["checkpoints"]) {
    if (!c.is_object()) continue;
    Checkpoint cp{text_member(c, "id"), text_member(c, "time"), text_member(c, "words"), {}, text_member(c, "conversation")};
    if (const auto message = c.find("message"); message != c.end() && message->is_number_integer()) {
      cp.message = message->get<int>();
    }
    const auto files = c.find("files");
    if (files == c.end() || !files->is_array()) continue;
    for (const json& f : *files) {
      if (!f.is_object()) continue;
      FileRecord r{text_member(f, "path"), std::nullopt, text_member(f, "after")};
      if (const auto before = f.find("before"); before != f.end() && before->is_string()) r.before = before->get<std::string>();
      // A null `after`: the agent's last act on the file removed it (a rewind).
      const auto after = f.find("after");
      const bool removed = after != f.end() && after->is_null();
      // An `after` that is missing, empty or of another type drops the record; only an explicit
      // null is taken as a removal, and it stays an empty string in memory.
      if (!r.path.empty() && (!r.after.empty() || removed)) cp.files.push_back(std::move(r));
    }
    // A checkpoint left with no usable file is dropped too, so a loaded one has at least one file
    // to put back.
    if (!cp.id.empty() && !cp.files.empty()) out.push_back(std::move(cp));
  }
  return out;
}

json index_json(const std::string& root, const std::vector<Checkpoint>& checkpoints) {
  json list = json::array();
  for (const Checkpoint& cp : checkpoints) {
    json files = json::array();
    // The counterpart of parse_index: a null `before` means there was no file, and an empty
    // `after` is written as null because the parser rejects an empty string.
    for (const FileRecord& f : cp.files) {
      files.push_back(json{{"path", f.path},
                           {"before", f.before ? json(*f.before) : json(nullptr)},
                           {"after", f.after.empty() ? json(nullptr) : json(f.after)}});
    }
    json entry{{"id", cp.id}, {"time", cp.time}, {"words", cp.words}};
    if (!cp.conversation.empty()) {
      entry["conversation"] = cp.conversation;
      entry["message"] = cp.message;
    }
    entry["files"] = std::move(files);
    list.push_back(std::move(entry));
  }
  return json{{"project_path", root}, {"checkpoints", std::move(list)}};
}

}  // namespace

// Eight random bytes give 16 hex digits. The recorder finds its message's checkpoint again by this
// id, so ids within a store must differ.
std::string new_checkpoint_id() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  return to_hex(bytes, sizeof bytes);
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// High half of the byte first, so 0xAF becomes "af". Digests are compared as text and used as file
// names, so the digits must stay lower case.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 0x0F]);
  }
  return out;
}

// Tells three cases apart: nothing there, something that is not a regular file (present, no
// bytes), and a file with its bytes. A parent that is itself a file (ENOTDIR) counts as nothing
// there. Other errors throw, so a path that cannot be looked at is never taken for a missing file.
FileState file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return {true, std::nullopt};
  try {
    return {true, read_file_bytes(path)};
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

// No hash asks for no file at all: an empty file is present and does not match it. A folder
// matches neither a hash nor the lack of one.
bool holds(const FileState& state, const std::optional<std::string>& hash) {
  if (!hash) return !state.present;
  return state.bytes && sha256_hex(*state.bytes) == *hash;
}

std::string resolved_root(const std::string& project_root) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(project_root, ec);
  const std::string root = ec ? project_root : absolute.string();
  return tools::validate_path(root, root);
}

// The lock is taken before the index is read and stays with the store, so no other store of this
// folder in the process can change the index between load and save. Opening a second store of the
// same project on a thread that still holds one would block on the mutex.
ProjectStore::ProjectStore(const std::string& project_root)
    : root_(resolved_root(project_root)), folder_(project_folder(root_)), lock_(folder_mutex(folder_)) {
  const std::string index = folder_ + "/" + INDEX_FILE;
  std::error_code ec;
  if (!fs::exists(index, ec)) return;
  try {
    checkpoints_ = parse_index(json::parse(read_file_bytes(index)));
  } catch (const std::exception& e) {
    LOG_WARN("Checkpoints of {} unreadable, starting afresh: {}", root_, e.what());
  }
}

std::string ProjectStore::put_content(std::string_view bytes, const std::string& hash) {
  const std::string file = folder_ + "/" + CONTENT_FOLDER + "/" + hash;
  struct stat st {};
  // The name is the hash of the bytes, so a file already there stands for the same content and is
  // not written again.
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return hash;
  if (const std::error_code ec = write_file_safely(file, bytes, {.make_parents = true})) {
    throw std::runtime_error(file + ": " + ec.message());
  }
  return hash;
}

std::string ProjectStore::content(const std::string& hash) const {
  const std::string file = folder_ + "/" + CONTENT_FOLDER + "/" + hash;
  std::string bytes;
  try {
    bytes = read_file_bytes(file);
  } catch (const std::exception& e) {
    throw std::runtime_error("checkpoint content " + hash + ": " + e.what());
  }
  // Hashing again catches content changed on disk; the throw makes a revert or rewind undo its
  // work instead of writing wrong bytes into the project.
  if (sha256_hex(bytes) != hash) throw std::runtime_error("checkpoint content " + hash + " is damaged");
  return bytes;
}

void ProjectStore::save(std::size_t content_limit) {
  // Checkpoints of no conversation: the newest MAX_CHECKPOINTS of them.
  std::size_t unowned = 0;
  for (const Checkpoint& cp : checkpoints_) unowned += cp.conversation.empty() ? 1 : 0;
  // Erasing yields the next element, so the iterator steps only over checkpoints of conversations.
  // With 21 unowned and 5 owned, the oldest unowned one goes and 25 remain.
  for (auto it = checkpoints_.begin(); unowned > MAX_CHECKPOINTS && it != checkpoints_.end();) {
    if (it->conversation.empty()) {
      it = checkpoints_.erase(it);
      --unowned;
    } else {
      ++it;
    }
  }
  // The stored content, within its limit: the oldest checkpoints go first.
  const std::string content_folder = folder_ + "/" + CONTENT_FOLDER;
  std::map<std::string, std::uintmax_t> sizes;
  std::error_code ec;
  for (fs::directory_iterator it(content_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    // A file whose size cannot be read counts as 0 but stays in the map, which also serves as the
    // list of removal candidates below.
    sizes[it->path().filename().string()] = size_ec ? 0 : size;
  }
  const auto referenced_content = [this] {
    std::set<std::string> referenced;
    for (const Checkpoint& cp : checkpoints_) {
      for (const FileRecord& f : cp.files) {
        // Only earlier states are stored; an `after` hash has content here only if it is also some
        // record's `before`.
        if (f.before) referenced.insert(*f.before);
      }
    }
    return referenced;
  };
  std::set<std::string> referenced = referenced_content();
  const auto stored = [&] {
    std::uintmax_t total = 0;
    // The set holds each hash once, so content shared by several checkpoints counts once towards
    // the limit.
    for (const std::string& hash : referenced) {
      if (const auto it = sizes.find(hash); it != sizes.end()) total += it->second;
    }
    return total;
  };
  // The newest checkpoint stays even if it alone is over the limit. With 25 distinct contents of
  // 1000 bytes and a limit of 10000, fifteen go and ten remain, since exactly 10000 is not over.
  while (checkpoints_.size() > 1 && stored() > content_limit) {
    checkpoints_.erase(checkpoints_.begin());
    referenced = referenced_content();
  }
  const std::string index = folder_ + "/" + INDEX_FILE;
  // The index is written before any content is removed. If this fails, the throw leaves all
  // content in place for the index still on disk.
  if (const std::error_code written =
          write_file_safely(index, dump_ascii_pretty(index_json(root_, checkpoints_)), {.make_parents = true})) {
    throw std::runtime_error(index + ": " + written.message());
  }
  // Content no checkpoint refers to: that of dropped checkpoints and anything a failed save left.
  for (const auto& [hash, size] : sizes) {
    if (referenced.count(hash)) continue;
    std::error_code removed;
    fs::remove(content_folder + "/" + hash, removed);
    if (removed) LOG_WARN("Checkpoint content {} not removed: {}", hash, removed.message());
  }
}

}  // namespace detail

// OpenSSL reads its configuration once, on the first thread that needs it, and keeps what it
// allocates there for that thread. Done here, on the main thread at start, rather than on
// whichever worker digests first.
[[maybe_unused]] const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The length is passed explicitly, so zero bytes inside the content are hashed like others.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return detail::to_hex(digest, size);
}

std::string project_folder(const std::string& project_root) {
  return config::tavio_home() + "/checkpoints/" + sha256_hex(detail::resolved_root(project_root));
}

// Returns a copy, since the store and its lock are gone once this returns.
std::vector<Checkpoint> list_checkpoints(const std::string& project_root) {
  detail::ProjectStore store(project_root);
  return store.checkpoints();
}

// Opens its own store, so the caller must not hold one of the same project.
void drop_conversations(const std::string& project_root, const std::vector<std::string>& conversations) {
  if (conversations.empty()) return;
  detail::ProjectStore store(project_root);
  auto& checkpoints = store.checkpoints();
  const std::size_t before = checkpoints.size();
  std::erase_if(checkpoints, [&](const Checkpoint& cp) {
    return std::find(conversations.begin(), conversations.end(), cp.conversation) != conversations.end();
  });
  // Saving is also what removes the dropped checkpoints' content; with no match the disk is left
  // alone.
  if (checkpoints.size() != before) store.save();
}

}  // namespace tavio::checkpoint
