#pragma once
// A session's project folder: switching to a folder, viewing and saving its files, and writing
// the files the agent generates. The client's messages, the turn, the planner and sequential
// mode all go through here, so a file is written, recorded for /revert, and handed to the
// retrieval indexes in one way.
//
// The file functions are blocking: run them on the worker pool, never on the event loop.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "common/asio.hpp"
#include "rag/rag.hpp"
#include "session/session_state.hpp"

namespace tavio::workspace {

// ---- switching projects ----

// Switch by browse: the session stays, its watcher moves to `folder`.
void switch_folder(const std::shared_ptr<SessionState>& session, const std::string& folder, asio::any_io_executor loop);

// Switch by chat message: the old session's watcher stops and it is unbound; a new session for
// `folder`, bound to `ws`, with its watcher started, takes its place.
std::shared_ptr<SessionState> replace_session(const std::shared_ptr<SessionState>& old, const std::string& folder,
                                              std::weak_ptr<Connection> ws, asio::any_io_executor loop);

// ---- paths ----

// `path` as it is when absolute, else joined to the project folder.
std::filesystem::path resolve_in_project(const std::string& project, const std::string& path);
// `full` relative to the project folder (to the working folder when there is no project).
std::string relative_to_project(const std::filesystem::path& full, const std::string& project);

// ---- viewing and saving ----

inline constexpr std::size_t VIEW_FILE_MAX_CHARS = 50000;

struct FileView {
  bool found = false;  // a regular file
  std::string error;   // why it could not be read
  std::string content;  // its first VIEW_FILE_MAX_CHARS characters, undecodable bytes replaced
  std::uintmax_t size = 0;
  bool read_only = false;  // saving the content would not give the file back (not UTF-8, NUL, cut)
};
FileView view_file(const std::filesystem::path& full);

// Replaces the file with `content` through the safe write, parent folders made; the failure
// reason, or "" on success.
std::string save_file(const std::filesystem::path& full, const std::string& content);

// ---- files the agent generates ----

struct GeneratedWrite {
  std::string relative_path;  // set when written
  std::string error;          // why not
  bool ok() const { return error.empty(); }
};

// Writes a file the agent generated into the project at `root`: confined to it, parent folders
// made, its earlier bytes kept in the handled message's checkpoint (`recorder`, made for the
// same project) for /revert. A relative `path` joins the root.
GeneratedWrite write_generated(checkpoint::Recorder& recorder, const std::string& root, const std::string& path,
                               const std::string& content);

// ---- retrieval ----

// Drops the session's indexes (they belong to the project it had) and loads the BM25 index of
// its project from the cache file on a worker; when the cache is current the index becomes the
// session's `rag` and its figures are returned. A stop leaves the session without indexes.
asio::awaitable<std::optional<rag::RagStats>> restore_index(std::shared_ptr<SessionState> session,
                                                            std::stop_token stop);

// After the editor saved `rel_path`: the session's BM25 index, when there is one, re-reads it.
// Blocking.
void index_saved_file(SessionState& session, const std::string& rel_path);

// After the agent wrote `rel_path`: the session's hybrid retrieval, when there is one, records
// the text and re-indexes the file. The reason when it refused the path or failed, else "".
// Blocking.
std::string feed_generated(SessionState& session, const std::string& rel_path, const std::string& content);

// ---- MCP servers ----

// The project's `.mcp.json` loaded into the session's manager and, when the manager then holds
// any server, every held server connected afresh. The names of the servers that connected.
asio::awaitable<std::vector<std::string>> connect_project_servers(std::shared_ptr<SessionState> session,
                                                                  std::stop_token stop);

// The number of tools of every server the session's manager holds.
std::size_t mcp_tool_count(const SessionState& session);

}  // namespace tavio::workspace
