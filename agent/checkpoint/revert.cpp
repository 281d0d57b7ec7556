// Putting files back: the most recent checkpoint (/revert) or a conversation's answers from one
// of its messages on (/rewind), all or nothing.
#include <algorithm>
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
        if (!force && !detail::holds(now, detail::after_hash(f))) {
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

namespace tavio::checkpoint {
namespace {

// One file of a rewind: as it was before the first answer that wrote it, and as the agent
// left it last.
struct RewindPlan {
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

}  // namespace

RewindResult rewind_conversation(const std::string& project_root, const std::string& conversation, int from_message,
                                 const std::vector<int>& written, bool force) {
  RewindResult r;
  detail::ProjectStore store(project_root);
  auto& checkpoints = store.checkpoints();
  const auto rewound = [&](const Checkpoint& cp) {
    return !conversation.empty() && cp.conversation == conversation && cp.message >= from_message && cp.message > 0;
  };

  // Each file once, in the order the answers first wrote them.
  std::vector<RewindPlan> plans;
  std::vector<int> kept;
  for (const Checkpoint& cp : checkpoints) {
    if (!rewound(cp)) continue;
    kept.push_back(cp.message);
    for (const FileRecord& f : cp.files) {
      auto plan = std::find_if(plans.begin(), plans.end(), [&](const RewindPlan& p) { return p.path == f.path; });
      if (plan == plans.end()) {
        plans.push_back(RewindPlan{f.path, f.before, detail::after_hash(f)});
      } else {
        plan->after = detail::after_hash(f);
      }
    }
  }
  for (const int message : written) {
    if (message >= from_message && std::find(kept.begin(), kept.end(), message) == kept.end()) {
      r.missing.push_back(message);
    }
  }

  struct Step {
    std::string full;
    const RewindPlan* plan;
    detail::FileState now;
  };
  std::vector<Step> steps;
  for (const RewindPlan& plan : plans) {
    try {
      const std::string full = tools::validate_path(plan.path, store.root());
      detail::FileState now = detail::file_state(full);
      if (!detail::holds(now, plan.before) && !detail::holds(now, plan.after)) r.changed.push_back(plan.path);
      steps.push_back(Step{full, &plan, std::move(now)});
    } catch (const std::exception& e) {
      LOG_ERROR("Rewind: {} cannot be read: {}", plan.path, e.what());
      r.failure = FileFailure{plan.path, e.what()};
      return r;
    }
  }
  if (!force && (!r.changed.empty() || !r.missing.empty())) return r;

  // Newest answer's files first; the rewind is itself a checkpoint, so /revert can undo it.
  Checkpoint record{detail::new_checkpoint_id(), detail::local_time_now(), "/rewind " + std::to_string(from_message), {},
                    conversation, 0};
  std::vector<Undo> undo;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const RewindPlan& plan = *it->plan;
    try {
      if (!detail::holds(it->now, plan.before)) {
        const std::optional<std::string> earlier = plan.before ? std::optional(store.content(*plan.before)) : std::nullopt;
        if (!it->now.present || it->now.bytes) undo.push_back(Undo{it->full, plan.path, it->now.bytes});
        std::optional<std::string> now_hash;
        if (it->now.bytes) now_hash = store.put_content(*it->now.bytes, sha256_hex(*it->now.bytes));
        if (const std::error_code ec = put(it->full, earlier)) throw std::runtime_error(ec.message());
        record.files.insert(record.files.begin(), FileRecord{plan.path, now_hash, plan.before.value_or("")});
      }
      (plan.before ? r.restored : r.deleted).push_back(plan.path);
    } catch (const std::exception& e) {
      LOG_ERROR("Rewind: {} not restored: {}", plan.path, e.what());
      r.failure = FileFailure{plan.path, e.what()};
      r.undo_failures = undo_all(undo);
      r.restored.clear();
      r.deleted.clear();
      return r;
    }
  }

  std::erase_if(checkpoints, rewound);
  if (!record.files.empty()) checkpoints.push_back(std::move(record));
  try {
    store.save();
  } catch (const std::exception& e) {
    LOG_ERROR("Rewind: checkpoint index not updated: {}", e.what());
  }
  r.rewound = true;
  LOG_INFO("Rewind to message {}: {} restored, {} deleted", from_message, r.restored.size(), r.deleted.size());
  return r;
}

}  // namespace tavio::checkpoint
