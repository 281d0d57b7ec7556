#pragma once
// The on-disk store shared by the recorder and the revert; not part of the module's interface.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint.hpp"

namespace tavio::checkpoint::detail {

// A new checkpoint's id: 16 random hex digits.
std::string new_checkpoint_id();
// Local time now, "YYYY-MM-DD HH:MM:SS".
std::string local_time_now();

// The hash a record's file was last written with; none: the agent's last act removed it.
inline std::optional<std::string> after_hash(const FileRecord& f) {
  return f.after.empty() ? std::nullopt : std::optional(f.after);
}

// Lower-case hex digits of `bytes`.
std::string to_hex(const unsigned char* bytes, std::size_t size);

// The project root made absolute with its symbolic links resolved: the name the store goes by.
std::string resolved_root(const std::string& project_root);

// What a path holds: the bytes of a regular file; `present` without bytes for anything else (a
// folder, a device); neither when nothing is there. Throws when there is a file it cannot read.
struct FileState {
  bool present = false;
  std::optional<std::string> bytes;
};
FileState file_state(const std::string& path);

// Whether `state` is the content of `hash` (none: no file at all).
bool holds(const FileState& state, const std::optional<std::string>& hash);

// A project's store, locked and loaded for as long as the object lives. An index that cannot be
// read counts as empty (logged); the next save replaces it.
class ProjectStore {
 public:
  explicit ProjectStore(const std::string& project_root);
  ProjectStore(const ProjectStore&) = delete;
  ProjectStore& operator=(const ProjectStore&) = delete;

  const std::string& root() const { return root_; }  // resolved
  std::vector<Checkpoint>& checkpoints() { return checkpoints_; }

  // Keeps `bytes` under their hash unless that content is kept already; returns the hash.
  // Throws std::runtime_error when it cannot be written.
  std::string put_content(std::string_view bytes, const std::string& hash);
  // The bytes kept under `hash`; throws std::runtime_error when they are missing or damaged.
  std::string content(const std::string& hash) const;

  // Drops the oldest checkpoints of no conversation beyond MAX_CHECKPOINTS and the oldest of
  // all while their stored content is over `content_limit` bytes, writes the index and removes
  // the content no checkpoint refers to any more. Throws std::runtime_error when the index
  // cannot be written.
  void save(std::size_t content_limit = MAX_CONTENT_BYTES);

 private:
  std::string root_;
  std::string folder_;
  std::unique_lock<std::mutex> lock_;
  std::vector<Checkpoint> checkpoints_;
};

}  // namespace tavio::checkpoint::detail
