// The recorder: the agent's writes of one handled message, kept as one checkpoint.
#include <algorithm>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/store.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "tools/tools.hpp"

namespace tavio::checkpoint {
namespace {

constexpr std::size_t WORDS_MAX = 12;        // words of the message that name a checkpoint
constexpr std::size_t WORDS_MAX_CHARS = 80;  // and at most this many characters of them

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first words of the user's request, without the bracketed mode tag a command may have put
// before it; "..." marks a cut.
std::string first_words(std::string_view request) {
  if (!request.empty() && request.front() == '[') {
    if (const auto close = request.find(']'); close != std::string_view::npos) request.remove_prefix(close + 1);
  }
  std::string out;
  std::size_t words = 0, i = 0;
  bool cut = false;
  while (i < request.size()) {
    while (i < request.size() && is_blank(request[i])) ++i;
    if (i == request.size()) break;
    if (words == WORDS_MAX) {
      cut = true;
      break;
    }
    const std::size_t start = i;
    while (i < request.size() && !is_blank(request[i])) ++i;
    if (!out.empty()) out.push_back(' ');
    out.append(request.substr(start, i - start));
    ++words;
  }
  if (cp_count(out) > WORDS_MAX_CHARS) {
    out = cp_prefix(out, WORDS_MAX_CHARS);
    cut = true;
  }
  return cut ? out + "..." : out;
}

// Adds the file to the checkpoint `id` of the store (made when missing), keeping a file's first
// earlier state and its latest written hash.
void add_to_checkpoint(detail::ProjectStore& store, const Checkpoint& meta, const std::string& relative,
                       const std::optional<std::string>& before, const std::string& written) {
  auto& checkpoints = store.checkpoints();
  auto cp = std::find_if(checkpoints.begin(), checkpoints.end(), [&](const Checkpoint& c) { return c.id == meta.id; });
  if (cp == checkpoints.end()) {
    checkpoints.push_back(meta);
    cp = checkpoints.end() - 1;
  }
  auto file = std::find_if(cp->files.begin(), cp->files.end(), [&](const FileRecord& f) { return f.path == relative; });
  if (file != cp->files.end()) {
    file->after = written;
  } else {
    std::optional<std::string> before_hash;
    if (before) before_hash = store.put_content(*before, sha256_hex(*before));
    cp->files.push_back(FileRecord{relative, before_hash, written});
  }
  store.save();
}

}  // namespace

Recorder::Recorder(std::string project_root, std::string_view request, Origin origin)
    : root_(std::move(project_root)),
      id_(detail::new_checkpoint_id()),
      time_(detail::local_time_now()),
      words_(first_words(request)),
      origin_(std::move(origin)) {}

std::string Recorder::write_file(const std::string& path, const std::string& content) {
  const std::string target = tools::validate_path(path, root_);
  // The store stays locked from the look at the earlier bytes to the record, so a revert or
  // another connection's write of this project cannot come between them.
  std::optional<detail::ProjectStore> store;
  std::optional<std::string> before;
  bool recordable = true;
  try {
    store.emplace(root_);
    const detail::FileState earlier = detail::file_state(target);
    // Anything but a file there makes the write fail, and a failed write records nothing.
    recordable = !earlier.present || earlier.bytes;
    before = earlier.bytes;
  } catch (const std::exception& e) {
    recordable = false;
    LOG_WARN("Checkpoint: {} not recorded: {}", path, e.what());
  }
  std::string result = tools::apply_file_write(target, content, root_);
  if (!recordable) return result;
  try {
    const std::string& root = store->root();
    const std::string relative = target.size() > root.size() ? target.substr(root.size() + (root == "/" ? 0 : 1)) : target;
    add_to_checkpoint(*store, Checkpoint{id_, time_, words_, {}, origin_.conversation, origin_.message}, relative, before, sha256_hex(content));
  } catch (const std::exception& e) {
    LOG_ERROR("Checkpoint: {} not recorded: {}", path, e.what());
  }
  return result;
}

}  // namespace tavio::checkpoint
