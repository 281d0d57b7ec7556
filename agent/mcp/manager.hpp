#pragma once
// The MCP servers of one session: each configured server with its transport (HTTP posts, or a
// long-lived child speaking one JSON message per line on its pipes), and the manager that holds
// them by name in insertion order, offers their tools to the model and routes calls back.
//
// Every exchange is awaited on the caller's event loop; none blocks it. A stop requested on the
// token passed in ends the wait at once and throws Cancelled. One exchange per server is under
// way at a time. Children are terminated and reaped when their server is disconnected, replaced,
// reconnected or destroyed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "mcp/config.hpp"
#include "process/async_child.hpp"

namespace tavio::mcp {

// Per-step time-outs.
inline constexpr std::chrono::seconds HANDSHAKE_STEP_TIMEOUT{5};  // stdio, each handshake step
inline constexpr std::chrono::seconds HTTP_CONNECT_TIMEOUT{10};   // HTTP handshake and listing
inline constexpr std::chrono::seconds CALL_TIMEOUT{30};           // a tool call, either transport

// The time-outs and limits a server works with; the defaults are the ones above (tests shorten
// them).
struct MCPOptions {
  std::chrono::milliseconds handshake_step = HANDSHAKE_STEP_TIMEOUT;
  std::chrono::milliseconds http_connect = HTTP_CONNECT_TIMEOUT;
  std::chrono::milliseconds call = CALL_TIMEOUT;
  std::size_t max_line = process::MAX_LINE_BYTES;                     // stdio: longest line read
  std::chrono::milliseconds terminate_grace = process::TERMINATE_GRACE;  // stdio: SIGTERM to SIGKILL
};

struct ServerStatus {
  std::string name;
  std::string type;
  bool connected = false;
  std::size_t tools = 0;
  std::vector<std::string> tool_names;  // in the server's order
};

class Transport;     // the HTTP or stdio side of one server; defined in the sources
class ExchangeLock;  // one exchange at a time

// The awaiting caller keeps the server alive until its await ends (the manager does).
class MCPServer {
 public:
  explicit MCPServer(ServerConfig config, MCPOptions options = {});
  ~MCPServer();  // terminates and reaps a child
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  // Handshake (initialize, the initialized notification) and listing. True when the server
  // counts as connected; every failure answers false and leaves one log line. A failed
  // reconnection leaves the server as it was (flag, tools and a child it had); a successful
  // one replaces the old child, which is terminated. Another type answers false at once.
  asio::awaitable<bool> connect(std::stop_token stop);
  // The call's text (the result items' texts joined by line feeds), or "MCP: no response",
  // "MCP error: <reason>"; never throws except Cancelled. A stdio child that still owes the
  // answer to an earlier call (stopped, or timed out) is first replaced by a new one.
  asio::awaitable<std::string> call_tool(const std::string& tool, const json& arguments, std::stop_token stop);
  // Terminates a child (reaped without waiting here) and marks the server not connected.
  void disconnect();

  json get_openai_tools() const;  // "mcp_<server>_<tool>" definitions
  ServerStatus status() const;
  const ServerConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  bool connected() const { return connected_; }

 private:
  asio::awaitable<bool> connect_locked(std::stop_token stop);

  ServerConfig config_;
  MCPOptions options_;
  json tools_ = json::array();
  bool connected_ = false;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<ExchangeLock> exchange_lock_;
};

// The awaiting caller keeps the manager alive until its await ends (the session holds it by
// shared_ptr); a server a call is under way on stays alive until that call ends, even when it
// is removed or replaced meanwhile (its child is terminated at once all the same).
class MCPManager {
 public:
  explicit MCPManager(MCPOptions options = {}) : options_(options) {}
  MCPManager(const MCPManager&) = delete;
  MCPManager& operator=(const MCPManager&) = delete;

  // Reads `.mcp.json` in `project` (off the event loop): each entry becomes a new, unconnected
  // server replacing one of the same name in its place (its child terminated); other held
  // servers stay. No file: nothing happens. A broken file: logged, the entries before the
  // fault are taken.
  asio::awaitable<void> load_config(const std::string& project, std::stop_token stop);
  // Connects every held server afresh, one after another in order; the names that connected.
  asio::awaitable<std::vector<std::string>> connect_all(std::stop_token stop);
  // A new server from a type word and its address or command line; held (replacing one of the
  // same name in its place, whose child is terminated) only when it connected.
  asio::awaitable<bool> add_server(const std::string& name, const std::string& type, const std::string& target,
                                   std::stop_token stop);
  // Disconnects and forgets a held server; false when none of that name is held.
  bool remove_server(const std::string& name);

  // Definitions of every connected server's tools, servers in order.
  json get_all_tools() const;
  // Routes "mcp_<server>_<tool>" (the longest held server name that fits) and answers the
  // call's text cut to CALL_TEXT_MAX_CHARS characters, or the routing failure's text.
  asio::awaitable<std::string> call_tool(const std::string& full_name, const json& arguments, std::stop_token stop);
  // Writes `.mcp.json` in `project` from the held servers (safe write, off the event loop).
  asio::awaitable<std::error_code> save_config(const std::string& project, std::stop_token stop);

  std::vector<ServerStatus> status() const;
  bool empty() const { return servers_.empty(); }
  MCPServer* find(const std::string& name) const;

 private:
  // Holds `server` in the place of one of the same name (disconnected), else at the end.
  void hold(std::shared_ptr<MCPServer> server);

  MCPOptions options_;
  std::vector<std::shared_ptr<MCPServer>> servers_;  // insertion order; names unique
};

}  // namespace tavio::mcp
