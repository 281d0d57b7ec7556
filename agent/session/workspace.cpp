/*
 * Binds a client's session to a project folder and does the file, index and MCP work for it. The
 * session's project_path is the state most of this turns on: the watcher, the index restore and
 * the server connection read it when they start, so it is set before them. Plain file reads and
 * writes report failure in their result, while the coroutines let exceptions reach their awaiter.
 * Index work takes a snapshot of the pointers, then runs under the session's use lock.
 */
#include "session/workspace.hpp"

#include "common/blocking.hpp"
#include "common/safe_write.hpp"
#include "common/utf8.hpp"
#include "mcp/manager.hpp"
#include "tools/tools.hpp"

namespace fs = std::filesystem;

namespace tavio::workspace {
namespace {

// Enough bytes for VIEW_FILE_MAX_CHARS characters and one more: a file beyond that is cut
// whatever its bytes are, so no more of it is read.
constexpr std::size_t VIEW_READ_BYTES = 4 * (VIEW_FILE_MAX_CHARS + 1);

}  // namespace

// The session object stays, so history, pending edits and the old index survive; restore_index is
// what drops that index.
void switch_folder(const std::shared_ptr<SessionState>& session, const std::string& folder, asio::any_io_executor loop) {
  session->stop_watcher();
  session->project_path = folder;
  start_watcher(session, std::move(loop));
}

std::shared_ptr<SessionState> replace_session(const std::shared_ptr<SessionState>& old, const std::string& folder,
                                              std::weak_ptr<Connection> ws, asio::any_io_executor loop) {
  old->stop_watcher();
  // Work still holding the old session now finds no connection to lock, so its late messages never
  // mix with the new session's.
  old->ws.reset();
  auto session = make_session(folder, std::move(ws));
  start_watcher(session, std::move(loop));
  return session;
}

fs::path resolve_in_project(const std::string& project, const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return p;
  return fs::path(project) / p;
}

std::string relative_to_project(const fs::path& full, const std::string& project) {
  std::error_code ec;
  const fs::path base = project.empty() ? fs::current_path(ec) : fs::path(project);
  fs::path rel = full.lexically_normal().lexically_relative(base.lexically_normal());
  return rel.empty() ? full.string() : rel.string();
}

FileView view_file(const fs::path& full) {
  FileView r;
  try {
    const FileHead head = read_file_head(full.string(), VIEW_READ_BYTES);
    if (!head.found) return r;
    r.found = true;
    r.size = head.size;
    const bool valid = is_valid_utf8(head.bytes);
    const std::string text = valid ? head.bytes : sanitize_utf8(head.bytes);
    const bool cut = !head.whole || cp_count(text) > VIEW_FILE_MAX_CHARS;
    // A read cut short may split its last character, but in valid text more than
    // VIEW_FILE_MAX_CHARS whole ones precede it, so the prefix leaves the damaged one out.
    r.content = cut ? cp_prefix(text, VIEW_FILE_MAX_CHARS) : text;
    // Saving the text shown would not give these files back.
    r.read_only = cut || !valid || head.bytes.find('\0') != std::string::npos;
  } catch (const std::exception& e) {
    // Tells a failed read from a missing file, which has found false and no error.
    r.found = true;
    r.error = e.what();
  }
  return r;
}

std::string save_file(const fs::path& full, const std::string& content) {
  const std::error_code ec = write_file_safely(full.string(), content, {.make_parents = true});
  return ec ? ec.message() : std::string();
}

GeneratedWrite write_generated(checkpoint::Recorder& recorder, const std::string& root, const std::string& path,
                               const std::string& content) {
  GeneratedWrite w;
  try {
    const std::string target = tools::validate_path(path, root);
    recorder.write_file(target, content);
    // Set only after the write, so a failed write leaves it empty. Both paths come from
    // validate_path, as a textual comparison needs them in the same form.
    w.relative_path = fs::path(target).lexically_relative(tools::validate_path(".", root)).string();
  } catch (const std::exception& e) {
    w.error = e.what();
  }
  return w;
}

asio::awaitable<std::optional<rag::RagStats>> restore_index(std::shared_ptr<SessionState> session,
                                                            std::stop_token stop) {
  // Cleared before the load, so turns meanwhile get no text from the previous folder, even if no
  // cache loads.
  session->retrieval->clear();
  const std::string project = session->project_path;
  if (project.empty()) co_return std::nullopt;
  auto load = [project, stop]() -> std::shared_ptr<rag::ProjectRAG> {
    auto index = std::make_shared<rag::ProjectRAG>(project);
    if (!index->load_cache(stop)) return nullptr;
    return index;
  };
  std::shared_ptr<rag::ProjectRAG> index = co_await run_blocking(std::move(load), stop);
  // The session may have moved on to another folder while the cache was read.
  if (!index || session->project_path != project) co_return std::nullopt;
  session->retrieval->set({.rag = index, .hybrid_rag = nullptr});
  co_return index->stats();
}

void index_saved_file(SessionState& session, const std::string& rel_path) {
  const RetrievalIndexes indexes = session.retrieval->get();
  // A file saved outside the project is none of the index's business.
  const fs::path rel(rel_path);
  // Only a whole first component counts: ../q/a.txt is skipped, ..notes/a.txt is not.
  if (!indexes.rag || rel.empty() || rel.is_absolute() || *rel.begin() == "..") return;
  // May wait for a running query; the snapshot keeps the index alive if it is replaced meanwhile.
  session.retrieval->use([&] { indexes.rag->update_file(rel_path); });
}

std::string feed_generated(SessionState& session, const std::string& rel_path, const std::string& content) {
  const RetrievalIndexes indexes = session.retrieval->get();
  if (!indexes.hybrid_rag) return {};
  return session.retrieval->use([&] { return indexes.hybrid_rag->feed_generated(rel_path, content); });
}

asio::awaitable<std::vector<std::string>> connect_project_servers(std::shared_ptr<SessionState> session,
                                                                  std::stop_token stop) {
  // The manager stays alive for the whole switch even if the session is replaced meanwhile.
  const std::shared_ptr<mcp::MCPManager> manager = session->mcp;
  if (!manager || session->project_path.empty()) co_return std::vector<std::string>{};
  co_await manager->load_config(session->project_path, stop);
  if (manager->empty()) co_return std::vector<std::string>{};
  co_return co_await manager->connect_all(stop);
}

std::size_t mcp_tool_count(const SessionState& session) {
  std::size_t n = 0;
  if (session.mcp) {
    for (const auto& s : session.mcp->status()) n += s.tools;
  }
  return n;
}

}  // namespace tavio::workspace
