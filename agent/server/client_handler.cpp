/*
 * Carries out the parsed frames of one client connection against its session and sends the
 * replies. handle picks the handler by message type; file reads and writes go through
 * run_blocking, and the handler resumes with their result. The handlers share session_, which a
 * chat message for another project replaces, so code that must stay with one session across a
 * suspension holds its own pointer. Paths are checked for NUL bytes before they are used.
 */
#include "server/client_handler.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "commands/dispatch.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/safe_write.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "conversation/turn.hpp"
#include "conversations/keeping.hpp"
#include "conversations/store.hpp"
#include "protocol/messages.hpp"
#include "session/workspace.hpp"
#include "tools/tools.hpp"

namespace fs = std::filesystem;

namespace tavio::server {
namespace {

// No file has a name with a NUL byte, and the system calls would see only what comes before it.
constexpr const char* NUL_IN_PATH = "Invalid path: contains a NUL byte";

bool any_has_nul(const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return has_nul(p); });
}

// Strips ASCII white space only; a text of nothing else gives an empty string, which the chat
// handler reports as an empty message.
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Changes only the bytes A to Z, so the bytes of non-ASCII UTF-8 characters stay intact.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// The session is made from the member connection_, since the parameter has been moved from by
// then. This needs connection_ to be declared before session_ in the class.
ClientHandler::ClientHandler(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)), session_(make_session("", connection_)) {}

// The session object itself is not dropped here: a coroutine that holds its own pointer can still
// use it, with `ws` already reset.
void ClientHandler::disconnected() {
  session_->stop_watcher();
  session_->ws.reset();
}

// `frame` is taken by reference and the handlers keep references into it, so the caller must keep
// it alive until this coroutine has finished. The two context handlers are plain calls and run
// through without suspending.
asio::awaitable<void> ClientHandler::handle(const protocol::ParsedFrame& frame, std::stop_token stop) {
  if (auto* err = std::get_if<protocol::ParseError>(&frame)) {
    connection_->send(protocol::error_msg(err->message));
    co_return;
  }
  const auto& msg = std::get<protocol::ClientMessage>(frame);
  if (auto* m = std::get_if<protocol::ChatInput>(&msg)) {
    co_await on(*m, stop);
  } else if (auto* m = std::get_if<protocol::BrowseFiles>(&msg)) {
    co_await on(*m, stop);
  } else if (auto* m = std::get_if<protocol::ViewFile>(&msg)) {
    co_await on(*m, stop);
  } else if (auto* m = std::get_if<protocol::SaveFile>(&msg)) {
    co_await on(*m, stop);
  } else if (auto* m = std::get_if<protocol::AddContext>(&msg)) {
    on(*m);
  } else if (auto* m = std::get_if<protocol::RemoveContext>(&msg)) {
    on(*m);
  } else if (auto* m = std::get_if<protocol::ApproveEdit>(&msg)) {
    co_await on(*m, stop);
  } else if (auto* m = std::get_if<protocol::ListConversations>(&msg)) {
    co_await on(*m, stop);
  } else if (std::holds_alternative<protocol::Cancel>(msg)) {
    // This branch just sends the status; it requests no stop itself.
    connection_->send(protocol::status_msg("cancelled"));
  } else if (auto* m = std::get_if<protocol::UnknownType>(&msg)) {
    connection_->send(protocol::error_msg("Unknown message type: " + m->type));
  }
}

// session_ is exchanged before the first suspension, so the new session stays in place even when
// restoring the index or connecting the servers throws. Results are only logged here, while the
// browse handler also reports them to the client.
asio::awaitable<void> ClientHandler::replace_session(const std::string& path, std::stop_token stop) {
  session_ = workspace::replace_session(session_, path, connection_, connection_->executor());
  if (const auto restored = co_await workspace::restore_index(session_, stop)) {
    LOG_INFO("RAG auto-restored on project change: {} chunks", restored->chunks);
  }
  const std::vector<std::string> connected = co_await workspace::connect_project_servers(session_, stop);
  if (!connected.empty()) LOG_INFO("MCP auto-connected on project change: {}", join(connected, ", "));
}

asio::awaitable<void> ClientHandler::on(const protocol::ChatInput& m, std::stop_token stop) {
  std::exception_ptr stopped;  // how the handling ended when it threw (a stop, a failure)
  if (has_nul(m.project_path)) {
    connection_->send(protocol::error_msg(NUL_IN_PATH));
    co_return;
  }
  const std::string content = trim(m.content);
  // The project change comes before the check for an empty message, so an empty message with a new
  // path still changes the project. An empty path keeps the current one.
  if (!m.project_path.empty() && m.project_path != session_->project_path) co_await replace_session(m.project_path, stop);
  if (content.empty()) {
    connection_->send(protocol::error_msg("Empty message"));
    co_return;
  }
  // The conversation is kept before the message's `done` goes out, also when it was stopped.
  const std::shared_ptr<SessionState> session = session_;
  // Set on the local pointer, so that the same session is marked, kept and released even if
  // session_ is replaced while the message is being handled.
  session->holding_done = true;
  try {
    if (content.front() == '/') {
      // "/RAG  build" gives the command "/rag" and the argument "build". Without white space
      // `split` is npos: the whole text is the command and the argument is empty.
      const auto split = content.find_first_of(" \t\n\r\f\v");
      commands::CommandContext ctx;
      ctx.session = session;
      ctx.command = ascii_lower(content.substr(0, split));
      ctx.argument = split == std::string::npos ? std::string() : trim(std::string_view(content).substr(split));
      ctx.loop = connection_->executor();
      ctx.stop = stop;
      co_await commands::handle_slash_command(std::move(ctx));
    } else {
      co_await conversation::handle_message(session, content, stop);
    }
  } catch (...) {
    // Drops a `done` held so far, since this message did not end normally. The exception is stored
    // because co_await is not allowed inside a catch block, and the conversation must still be
    // kept.
    session->holding_done = false;
    session->held_done.reset();
    stopped = std::current_exception();
  }
  co_await conversations::keep_conversation(session);
  // Rethrown only after the conversation was kept, and before release_done, which is therefore
  // reached only by a message that ended normally.
  if (stopped) std::rethrow_exception(stopped);
  session->release_done();
}

asio::awaitable<void> ClientHandler::on(const protocol::ListConversations&, std::stop_token stop) {
  // The pointer is held across the suspension, so the list and the conversation id come from the
  // same session. Without a project the client still gets an answer, with an empty list.
  const std::shared_ptr<SessionState> session = session_;
  std::vector<conversations::ConversationInfo> list;
  if (!session->project_path.empty()) {
    // The lambda owns a copy of the path and so does not touch the session while it runs.
    auto read = [root = session->project_path] { return conversations::list_conversations(root); };
    list = co_await run_blocking(std::move(read), stop);
  }
  connection_->send(conversations::conversation_list_msg(list, session->conversation_id));
}

asio::awaitable<void> ClientHandler::on(const protocol::BrowseFiles& m, std::stop_token stop) {
  // A request without a path means the current project folder; with no project open that is empty
  // and is answered as not found.
  const std::string folder = m.path ? *m.path : session_->project_path;
  if (has_nul(folder)) {
    connection_->send(protocol::error_msg(NUL_IN_PATH));
    co_return;
  }
  std::error_code ec;
  // With the error code overload a failed lookup does not throw; it counts as "not a directory".
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    connection_->send(protocol::error_msg("Directory not found: " + folder));
    co_return;
  }
  // Browsing the current folder again skips the switch and just sends a fresh tree.
  if (folder != session_->project_path) {
    // A conversation belongs to one project: the next message begins a new one.
    if (!session_->project_path.empty()) conversations::begin_new_conversation(*session_);
    workspace::switch_folder(session_, folder, connection_->executor());
    // Read after the switch, so the client is told the mode that holds for the new folder.
    connection_->send(protocol::sandbox_msg(process::sandbox_mode_name(session_->sandbox_mode)));
    if (const auto restored = co_await workspace::restore_index(session_, stop)) {
      LOG_INFO("RAG auto-restored: {} files, {} chunks", restored->files, restored->chunks);
      connection_->send(protocol::command_result_msg(
          "/rag", "RAG restaurado: " + std::to_string(restored->files) + " arquivos, " +
                      std::to_string(restored->chunks) + " chunks"));
    }
    const std::vector<std::string> connected = co_await workspace::connect_project_servers(session_, stop);
    if (!connected.empty()) {
      connection_->send(protocol::command_result_msg(
          "/mcp", "MCP: " + std::to_string(connected.size()) + " servers, " +
                      std::to_string(workspace::mcp_tool_count(*session_)) + " tools"));
    }
  }
  // The tree goes out last, after the notices about the sandbox, the index and the servers.
  std::string tree = co_await file_tree_message(folder, folder, stop);
  connection_->send_text(std::move(tree), true);
}

asio::awaitable<void> ClientHandler::on(const protocol::ViewFile& m, std::stop_token stop) {
  if (has_nul(m.path)) {
    connection_->send(protocol::error_msg(NUL_IN_PATH));
    co_return;
  }
  const fs::path full = workspace::resolve_in_project(session_->project_path, m.path);
  // The path is captured by value, so the read does not depend on this coroutine's variables.
  auto read = [full] { return workspace::view_file(full); };
  const workspace::FileView r = co_await run_blocking(std::move(read), stop);
  // Failures name the path as the client sent it; a success names it relative to the project.
  if (!r.found) {
    connection_->send(protocol::error_msg("File not found: " + m.path));
  } else if (!r.error.empty()) {
    connection_->send(protocol::error_msg("Error reading: " + r.error));
  } else {
    connection_->send(
        protocol::file_content_msg(workspace::relative_to_project(full, session_->project_path), r.content, r.size,
                                   r.read_only));
  }
}

asio::awaitable<void> ClientHandler::on(const protocol::SaveFile& m, std::stop_token stop) {
  if (has_nul(m.path)) {
    connection_->send(protocol::file_saved_failed_msg(m.path, NUL_IN_PATH));
    co_return;
  }
  const fs::path full = workspace::resolve_in_project(session_->project_path, m.path);
  const std::string content = m.content;
  auto write = [full, content] { return workspace::save_file(full, content); };
  const std::string error = co_await run_blocking(std::move(write), stop);
  // save_file reports failure as text, so an empty string means the file was written.
  if (error.empty()) {
    const std::string rel = workspace::relative_to_project(full, session_->project_path);
    // Confirmed before the index is updated, so the client does not wait for that. A stop during
    // the update leaves the file saved and confirmed.
    connection_->send(protocol::file_saved_ok_msg(rel));
    LOG_INFO("File saved: {}", full.string());
    // The captured pointer keeps this session alive until the update has finished, even if
    // session_ is replaced meanwhile.
    auto reindex = [session = session_, rel] { workspace::index_saved_file(*session, rel); };
    co_await run_blocking(std::move(reindex), stop);
  } else {
    connection_->send(protocol::file_saved_failed_msg(m.path, error));
    LOG_ERROR("File save failed: {} \u2014 {}", full.string(), error);
  }
}

void ClientHandler::on(const protocol::AddContext& m) {
  // The whole list is checked before anything is inserted, so one bad path leaves the context
  // unchanged.
  if (any_has_nul(m.paths)) {
    connection_->send(protocol::error_msg(NUL_IN_PATH));
    return;
  }
  for (const auto& p : m.paths) session_->context_files.insert(p);
  connection_->send(protocol::context_update_msg(session_->context_files));
}

void ClientHandler::on(const protocol::RemoveContext& m) {
  if (any_has_nul(m.paths)) {
    connection_->send(protocol::error_msg(NUL_IN_PATH));
    return;
  }
  // A path that is not in the context is ignored; the reply carries the full remaining context
  // either way.
  for (const auto& p : m.paths) session_->context_files.erase(p);
  connection_->send(protocol::context_update_msg(session_->context_files));
}

asio::awaitable<void> ClientHandler::on(const protocol::ApproveEdit& m, std::stop_token stop) {
  auto it = session_->pending_edits.find(m.call_id);
  // An unknown or already answered call id gets no reply.
  if (it == session_->pending_edits.end()) co_return;
  // Copied because the erase below destroys the stored edit. Erasing before the write, whatever
  // the answer, means a second approval of the same id finds nothing and cannot write again.
  const StagedEdit edit = it->second;
  session_->pending_edits.erase(it);
  if (!m.approved) {
    connection_->send(protocol::edit_rejected_msg(m.call_id));
    co_return;
  }
  const std::string root = session_->project_path;
  auto write = [edit, root] {
    try {
      return tools::apply_file_write(edit.path, edit.content, root);
    } catch (const std::exception& e) {
      // Turns a failed write into result text, so the client still gets an answer for this call id
      // instead of the exception leaving the handler.
      return std::string("Error: ") + e.what();
    }
  };
  const std::string result = co_await run_blocking(std::move(write), stop);
  connection_->send(protocol::edit_applied_msg(m.call_id, result));
}

}  // namespace tavio::server
