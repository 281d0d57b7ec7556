// One configured MCP server: its transport, its tools and its connected flag.
#include <utility>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "mcp/exchange_lock.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/manager.hpp"
#include "mcp/transport.hpp"

namespace tavio::mcp {

MCPServer::MCPServer(ServerConfig config, MCPOptions options)
    : config_(std::move(config)), options_(options), exchange_lock_(std::make_shared<ExchangeLock>()) {}

MCPServer::~MCPServer() {
  // A call still under way holds the transport; its child ends now all the same.
  if (transport_) transport_->close();
}

asio::awaitable<bool> MCPServer::connect(std::stop_token stop) {
  if (config_.type != "http" && config_.type != "stdio") co_return false;
  const std::shared_ptr<ExchangeLock> lock = exchange_lock_;
  const ExchangeLock::Guard guard = co_await lock->acquire(stop);
  co_return co_await connect_locked(stop);
}

// A new transport is opened beside the old one and takes its place only when its handshake
// succeeded; the old one (a child) is then closed. A failed attempt closes only its own.
asio::awaitable<bool> MCPServer::connect_locked(std::stop_token stop) {
  std::shared_ptr<Transport> fresh;
  if (config_.type == "http") {
    fresh = std::make_shared<HttpTransport>(config_, options_);
  } else {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    fresh = std::make_shared<StdioTransport>(config_, options_, executor);
  }
  const Handshake h = co_await fresh->open(stop);
  if (!h.connected) co_return false;
  if (h.tools) tools_ = *h.tools;
  const std::shared_ptr<Transport> old = std::exchange(transport_, fresh);
  if (old) old->close();
  connected_ = true;
  if (config_.type == "stdio") {
    LOG_INFO("MCP {} (stdio): connected, {} tools", config_.name, tools_.size());
  } else {
    LOG_INFO("MCP {}: connected, {} tools", config_.name, tools_.size());
  }
  co_return true;
}

asio::awaitable<std::string> MCPServer::call_tool(const std::string& tool, const json& arguments,
                                                  std::stop_token stop) {
  const std::shared_ptr<ExchangeLock> lock = exchange_lock_;
  const ExchangeLock::Guard guard = co_await lock->acquire(stop);
  std::shared_ptr<Transport> transport = transport_;  // kept for the call, whatever happens to the server
  if (!transport) co_return std::string("MCP error: not connected");
  if (transport->needs_restart()) {
    LOG_INFO("MCP {} (stdio): restarting: the answer to an earlier call may still come", config_.name);
    if (!co_await connect_locked(stop)) co_return std::string("MCP error: the server could not be restarted");
    transport = transport_;
  }
  std::string name = tool;
  json args = arguments;
  co_return co_await transport->call(std::move(name), std::move(args), stop);
}

void MCPServer::disconnect() {
  if (transport_) transport_->close();
  transport_.reset();
  connected_ = false;
}

json MCPServer::get_openai_tools() const { return tool_definitions(config_.name, tools_); }

ServerStatus MCPServer::status() const {
  ServerStatus s;
  s.name = config_.name;
  s.type = config_.type;
  s.connected = connected_;
  s.tools = tools_.size();
  for (const auto& t : tools_) {
    const auto name = t.is_object() ? t.find("name") : t.end();
    s.tool_names.push_back(t.is_object() && name != t.end() && name->is_string() ? name->get<std::string>()
                                                                                : std::string());
  }
  return s;
}

}  // namespace tavio::mcp
