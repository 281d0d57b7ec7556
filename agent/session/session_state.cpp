#include "session/session_state.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "mcp/manager.hpp"
#include "protocol/messages.hpp"
#include "tools/tools.hpp"

namespace tavio {

void SessionState::send(const json& message) const {
  record_shown(shown, message);
  if (holding_done && message.is_object() && message.value("type", "") == "done") {
    held_done = message;
    return;
  }
  if (auto conn = ws.lock(); conn && conn->is_open()) conn->send(message);
}

void SessionState::release_done() const {
  holding_done = false;
  if (held_done) {
    json done = std::move(*held_done);
    held_done.reset();
    send(done);
  }
}

void record_shown(json& shown, const json& message) {
  if (!message.is_object()) return;
  const auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type == "content_delta" || type == "reasoning_delta") {
    const auto piece = message.find("content");
    if (piece == message.end() || !piece->is_string()) return;
    if (shown.empty() || shown.back().value("type", "") != "answer") {
      shown.push_back(json{{"type", "answer"}, {"content", ""}, {"reasoning", ""}});
    }
    shown.back()[type == "content_delta" ? "content" : "reasoning"].get_ref<std::string&>() +=
        piece->get_ref<const std::string&>();
  } else if (type == "tool_call_start") {
    json card = message;
    card["type"] = "tool";
    shown.push_back(std::move(card));
  } else if (type == "tool_call_result") {
    const json id = message.value("call_id", json());
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
      if (it->value("type", "") == "tool" && it->value("call_id", json()) == id) {
        (*it)["result"] = message.value("result", "");
        break;
      }
    }
  } else if (type == "file_edit") {
    // The diff draws the edit again; the whole texts on either side would only weigh.
    json edit = message;
    edit.erase("original");
    edit.erase("modified");
    shown.push_back(std::move(edit));
  }
}

void SessionState::send_text(std::string text, bool file_tree) const {
  if (auto conn = ws.lock(); conn && conn->is_open()) conn->send_text(std::move(text), file_tree);
}

asio::awaitable<std::string> file_tree_message(std::string folder, std::optional<std::string> root,
                                               std::stop_token stop) {
  // The tree of a big project is large: it is made, written out and freed on the worker.
  auto build = [folder = std::move(folder), root = std::move(root)] {
    return protocol::file_tree_text(tools::build_file_tree(folder, 4), root);
  };
  co_return co_await run_blocking(std::move(build), std::move(stop));
}

void SessionState::stop_watcher() {
  if (watcher) {
    watcher->stop();
    watcher.reset();
  }
}

std::shared_ptr<SessionState> make_session(std::string project_path, std::weak_ptr<Connection> ws) {
  auto s = std::make_shared<SessionState>();
  s->project_path = std::move(project_path);
  s->ws = std::move(ws);
  s->locale = config::get_locale();
  s->sequential_mode = config::get_sequential_mode();
  s->sandbox_mode = process::parse_sandbox_mode(config::get_sandbox_mode()).value_or(process::DEFAULT_SANDBOX_MODE);
  s->mcp = std::make_shared<mcp::MCPManager>();
  return s;
}

namespace {

asio::awaitable<void> refresh_tree(std::weak_ptr<SessionState> weak) {
  std::string root;
  std::weak_ptr<Connection> weak_conn;
  {
    auto session = weak.lock();
    if (!session || session->project_path.empty()) co_return;
    auto conn = session->ws.lock();
    if (!conn || !conn->is_open()) co_return;
    root = session->project_path;
    weak_conn = conn;
  }
  // Neither the session nor its connection is held while the tree is built on the worker: a
  // frame waiting there is owned by the worker's job, and the session must end on its event
  // loop (its watcher posts there), not on a worker after the loop has gone.
  try {
    std::string text = co_await file_tree_message(root, root);
    const auto conn = weak_conn.lock();
    if (!conn || !conn->is_open()) co_return;
    conn->send_text(std::move(text), true);
    LOG_INFO("File watcher: tree refreshed");
  } catch (const std::exception& e) {
    LOG_ERROR("File watcher: failed to send tree: {}", e.what());
  }
}

}  // namespace

void start_watcher(const std::shared_ptr<SessionState>& session, asio::any_io_executor loop) {
  session->stop_watcher();
  std::weak_ptr<SessionState> weak = session;
  session->watcher = watcher::start_watcher(loop, session->project_path, [weak, loop] {
    asio::co_spawn(loop, refresh_tree(weak), asio::detached);
  });
}

}  // namespace tavio
