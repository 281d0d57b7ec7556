#pragma once
// Checkpoints of the agent's edits. Before the agent writes a file of the project, the file's
// earlier bytes (or the fact that it did not exist) are kept; the files one handled message
// wrote form one checkpoint, and /revert puts the most recent one back.
//
// The store lives outside the project, in ~/.tavio-code/checkpoints/<project>/, <project> being
// the SHA-256 (hex) of the project's absolute path with its symbolic links resolved:
//   index.json        {"project_path": ..., "checkpoints": [oldest, ..., newest]}, each
//                     {"id", "time", "words", "conversation", "message",
//                     "files": [{"path", "before", "after"}]}: the conversation and the number
//                     of its user message the checkpoint answered (0: a rewind of the
//                     conversation), the path relative to the project, the SHA-256 of the bytes
//                     before the agent's first write (null: the file did not exist) and of the
//                     bytes it wrote last
//   content/<sha256>  earlier bytes of files, stored once per distinct content
// A checkpoint of a conversation lives as long as the conversation is kept, within
// MAX_CONTENT_BYTES of stored content per project; one of no conversation is among the project's
// last MAX_CHECKPOINTS such. The oldest goes first, and content that no kept checkpoint refers
// to goes with it. One process-wide mutex per project folder guards the store, so any number of
// connections may write the same project.
//
// Every function here does file work: call it on the worker pool, never on the event loop.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::checkpoint {

inline constexpr std::size_t MAX_CHECKPOINTS = 20;
inline constexpr std::size_t MAX_CONTENT_BYTES = std::size_t{256} << 20;

struct FileRecord {
  std::string path;                   // relative to the project root
  std::optional<std::string> before;  // hash of the bytes before the agent's first write; none: no file
  std::string after;                  // hash of the bytes the agent wrote last; empty: it removed the file
};

struct Checkpoint {
  std::string id;
  std::string time;               // local time, "YYYY-MM-DD HH:MM:SS"
  std::string words;              // the first words of the user's message
  std::vector<FileRecord> files;  // in the order they were first written
  std::string conversation;       // the conversation it belongs to; empty: none
  int message = 0;                // the number of the user message it answered; 0: a rewind
};

// Where a handled message's writes belong: the conversation and its user message's number.
struct Origin {
  std::string conversation;
  int message = 0;
};

// SHA-256 of `bytes`, 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The store folder of the project at `project_root` (for the current $HOME).
std::string project_folder(const std::string& project_root);

// The project's checkpoints, oldest first; none when it has no store or its index is unreadable.
std::vector<Checkpoint> list_checkpoints(const std::string& project_root);

// Records the writes of one handled message (a turn, later also the planner's steps and
// sequential mode) as one checkpoint of its project, made with the first file written. Its
// writes may run on any worker, one after another.
class Recorder {
 public:
  // `request`: the user's message; its first words name the checkpoint.
  Recorder(std::string project_root, std::string_view request, Origin origin = {});

  // Writes `content` over the file at `path` (a relative path joins the project root) with
  // tools::apply_file_write, having first read what the file held. When the write succeeded,
  // the file joins the checkpoint: a file written twice keeps its first earlier state and its
  // latest written hash. Returns and throws what apply_file_write does; a failed write records
  // nothing. A checkpoint that cannot be stored is logged and the write stands.
  std::string write_file(const std::string& path, const std::string& content);

 private:
  std::string root_;
  std::string id_;
  std::string time_;
  std::string words_;
  Origin origin_;
};

struct FileFailure {
  std::string path;
  std::string reason;
};

struct RevertResult {
  bool found = false;       // the project had a checkpoint
  Checkpoint checkpoint;    // the most recent one, as it was before the revert
  std::vector<std::string> restored;  // earlier bytes written back
  std::vector<std::string> deleted;   // created by the agent, removed
  std::vector<std::string> left;      // changed since the agent wrote them: untouched, kept
  // A file that could not be restored. Then nothing is restored, deleted or left: the files this
  // revert had already changed were put back as they were before it, but for `undo_failures`.
  std::optional<FileFailure> failure;
  std::vector<FileFailure> undo_failures;
};

// Restores the files of the project's most recent checkpoint, all or nothing. A file the agent
// created is deleted; any other goes back to its earlier bytes; a file already in that state
// counts as restored (or deleted) without being touched. A file whose bytes are no longer those
// the agent wrote is left as it is and stays in the checkpoint, unless `force`. The checkpoint is
// dropped once no file is left in it. Paths are confined to the project (tools::validate_path).
RevertResult revert_latest(const std::string& project_root, bool force);

struct RewindResult {
  // Files changed since the agent last wrote them; with these (and no `force`) nothing changed.
  std::vector<std::string> changed;
  // Numbers of the user messages from `from_message` on that wrote files (as `written` says)
  // but whose checkpoint is no longer kept; with these (and no `force`) nothing changed.
  std::vector<int> missing;
  std::vector<std::string> restored;  // earlier bytes written back
  std::vector<std::string> deleted;   // created by the agent, removed
  // A file that could not be put back. Then the files this rewind had already changed were put
  // back as they were before it (but for `undo_failures`) and nothing else changed.
  std::optional<FileFailure> failure;
  std::vector<FileFailure> undo_failures;
  // Whether the files are as before `from_message` (as far as they can be) and its checkpoints
  // are gone: then the conversation may be cut.
  bool rewound = false;
};

// Puts every file the conversation's answers to user message `from_message` and later wrote
// back as it was before that message, all or nothing: the earliest earlier state of each file,
// checked against the latest bytes the agent wrote there. `written` lists the user messages from
// `from_message` on that wrote files, so that answers whose checkpoints are gone are found.
// Their checkpoints are dropped and the rewind is recorded as a checkpoint of its own (message
// 0), which /revert undoes. Rewind checkpoints never take part in a rewind.
RewindResult rewind_conversation(const std::string& project_root, const std::string& conversation, int from_message,
                                 const std::vector<int>& written, bool force);

// Drops the checkpoints of these conversations (no longer kept) and the content only they used.
void drop_conversations(const std::string& project_root, const std::vector<std::string>& conversations);

}  // namespace tavio::checkpoint
