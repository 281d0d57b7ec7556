#include "session/session_state.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "mcp/manager.hpp"
#include "protocol/messages.hpp"
#include "tools/tools.hpp"

namespace tavio {

void SessionState::send(const json& message) const {
  if (auto conn = ws.lock(); conn && conn->is_open()) conn->send(message);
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
  s->mcp = std::make_shared<mcp::MCPManager>();
  return s;
}

namespace {

asio::awaitable<void> refresh_tree(std::weak_ptr<SessionState> weak) {
  auto session = weak.lock();
  if (!session || session->project_path.empty()) co_return;
  auto conn = session->ws.lock();
  if (!conn || !conn->is_open()) co_return;
  const std::string root = session->project_path;
  try {
    auto build = [root] { return tools::build_file_tree(root, 4); };
    auto tree = co_await run_blocking(std::move(build));
    conn->send(protocol::file_tree_msg(tree, root));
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
