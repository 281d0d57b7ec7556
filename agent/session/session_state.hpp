#pragma once
// Everything the agent knows about one client's work. Lives as long as its connection
// (or until a project switch by chat message replaces it).
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <set>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "process/sandbox.hpp"
#include "session/connection.hpp"
#include "session/retrieval.hpp"
#include "watcher/watcher.hpp"

namespace tavio {

namespace mcp {
class MCPManager;
}
namespace subagent {
class SubAgentManager;
}

struct StagedEdit {
  std::string path;
  std::string content;
};

struct SessionState {
  std::string project_path;                         // absolute; empty until a client names one
  std::set<std::string> context_files;              // relative paths, kept sorted
  std::map<std::string, StagedEdit> pending_edits;  // call id -> edit awaiting approval
  json messages = json::array();                    // history, without the system message
  std::unique_ptr<watcher::FileWatcher> watcher;
  std::weak_ptr<Connection> ws;  // cleared when the session is replaced
  // The BM25 index and the hybrid retrieval; shared with the workers that use them.
  std::shared_ptr<SessionRetrieval> retrieval = std::make_shared<SessionRetrieval>();
  // The project's MCP servers; made with the session.
  std::shared_ptr<mcp::MCPManager> mcp;
  // The subagents on other model providers; made by the first /agent command that needs it.
  std::shared_ptr<subagent::SubAgentManager> subagents;
  bool sequential_mode = false;
  std::string locale = "en";
  // How the model's shell commands are confined; the user's own commands never are.
  process::SandboxMode sandbox_mode = process::DEFAULT_SANDBOX_MODE;

  // The conversation: its id once it has been kept (empty until then), when it began, what the
  // client was shown of it (recorded as it is sent: see record_shown), and the fingerprint of
  // the history as it was last kept.
  std::string conversation_id;
  std::string conversation_created;
  mutable json shown = json::array();
  std::size_t kept_fingerprint = 0;
  // User messages whose files /revert put back (their checkpoints are gone, and need not be).
  std::vector<int> reverted_messages;
  // While set, a `done` waits in held_done until the handled message's conversation is kept.
  mutable bool holding_done = false;
  mutable std::optional<json> held_done;

  // Sends the `done` held meanwhile, if any, and stops holding.
  void release_done() const;

  // Sends through the session's connection when it is still bound and open.
  void send(const json& message) const;
  // The same for a message already written as its text (see Connection::send_text).
  void send_text(std::string text, bool file_tree) const;

  void stop_watcher();
};

// Adds what `message` shows of the conversation to `shown`: answers (text and reasoning joined
// per answer), tool cards with their results, file edits. Other messages add nothing.
void record_shown(json& shown, const json& message);

// A new session for `project_path`, with the locale, the sequential flag and the sandbox mode
// read from the local configuration.
std::shared_ptr<SessionState> make_session(std::string project_path, std::weak_ptr<Connection> ws);

// The `file_tree` message of `folder` as text, with `root` as its root member; the tree is
// walked and written on the worker pool.
asio::awaitable<std::string> file_tree_message(std::string folder, std::optional<std::string> root,
                                               std::stop_token stop = {});

// (Re)starts the session's watcher on its project folder; each debounced refresh builds the
// tree and sends `file_tree` with `root`. No watcher when the folder does not exist.
void start_watcher(const std::shared_ptr<SessionState>& session, asio::any_io_executor loop);

}  // namespace tavio
