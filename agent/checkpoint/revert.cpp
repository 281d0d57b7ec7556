// The revert: the files of the most recent checkpoint back as they were, all or nothing.
#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/store.hpp"
#include "common/log.hpp"
#include "common/safe_write.hpp"
#include "tools/tools.hpp"

namespace tavio::checkpoint {
namespace {

// A file as it was just before this revert changed it.
struct Undo {
  std::string full;
  std::string path;
  std::optional<std::string> bytes;  // none: there was no file
};

// Removes the file; a path where nothing is counts as done. Never removes a folder.
std::error_code remove_file(const std::string& full) {
  if (::unlink(full.c_str()) == 0) return {};
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR) return {};
  return {e, std::generic_category()};
}

// Makes the path hold `bytes`, or no file when there are none.
std::error_code put(const std::string& full, const std::optional<std::string>& bytes) {
  return bytes ? write_file_safely(full, *bytes, {.make_parents = true}) : remove_file(full);
}

// Puts every file this revert changed back, the latest first; what cannot be is reported.
std::vector<FileFailure> undo_all(const std::vector<Undo>& undo) {
  std::vector<FileFailure> failures;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (const std::error_code ec = put(it->full, it->bytes)) {
      LOG_ERROR("Revert: {} not put back: {}", it->path, ec.message());
      failures.push_back({it->path, ec.message()});
    }
  }
  return failures;
}

}  // namespace

RevertResult revert_latest(const std::string& project_root, bool force) {
  RevertResult r;
  detail::ProjectStore store(project_root);
  auto& checkpoints = store.checkpoints();
  if (checkpoints.empty()) return r;
  r.found = true;
  r.checkpoint = checkpoints.back();

  std::vector<Undo> undo;
  std::vector<FileRecord> kept;
  for (const FileRecord& f : r.checkpoint.files) {
    try {
      const std::string full = tools::validate_path(f.path, store.root());
      const detail::FileState now = detail::file_state(full);
      if (!detail::holds(now, f.before)) {
        if (!force && !detail::holds(now, f.after)) {
          r.left.push_back(f.path);
          kept.push_back(f);
          continue;
        }
        const std::optional<std::string> earlier = f.before ? std::optional(store.content(*f.before)) : std::nullopt;
        // Only a file or nothing can be put back; anything else makes the change below fail.
        if (!now.present || now.bytes) undo.push_back(Undo{full, f.path, now.bytes});
        if (const std::error_code ec = put(full, earlier)) throw std::runtime_error(ec.message());
      }
      (f.before ? r.restored : r.deleted).push_back(f.path);
    } catch (const std::exception& e) {
      LOG_ERROR("Revert: {} not restored: {}", f.path, e.what());
      r.failure = FileFailure{f.path, e.what()};
      r.undo_failures = undo_all(undo);
      r.restored.clear();
      r.deleted.clear();
      r.left.clear();
      return r;
    }
  }

  if (kept.empty()) {
    checkpoints.pop_back();
  } else {
    checkpoints.back().files = std::move(kept);
  }
  try {
    store.save();
  } catch (const std::exception& e) {
    // The files are back; the checkpoint stays listed, and its files now count as changed.
    LOG_ERROR("Revert: checkpoint index not updated: {}", e.what());
  }
  LOG_INFO("Revert: {} restored, {} deleted, {} left", r.restored.size(), r.deleted.size(), r.left.size());
  return r;
}

}  // namespace tavio::checkpoint
