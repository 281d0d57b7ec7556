#pragma once
// Inside the MCP module only: the two ways of talking to a server. A transport is made for one
// connection attempt; the server keeps it when the handshake succeeded and drops it (closing
// it) when it is replaced, disconnected or destroyed.
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "mcp/config.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/manager.hpp"
#include "process/async_child.hpp"

namespace tavio::mcp {

// What a handshake and listing came to.
struct Handshake {
  bool connected = false;
  std::optional<json> tools;  // the listed tools (a list); none when no listing answer came
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The handshake (initialize, then the initialized notification) and the listing. Failures
  // are logged here and answer `connected` false; throws only Cancelled.
  virtual asio::awaitable<Handshake> open(std::stop_token stop) = 0;
  // A tool call's text, or "MCP: no response" / "MCP error: <reason>"; throws only Cancelled.
  virtual asio::awaitable<std::string> call(std::string tool, json arguments, std::stop_token stop) = 0;
  // Lets go of the connection (a child is terminated). Safe to call more than once.
  virtual void close() {}
  // True when the next call must not be made on this connection (see StdioTransport).
  virtual bool needs_restart() const { return false; }
};

// One POST per message; the session id the server gave in its handshake answer goes along with
// every later request.
class HttpTransport final : public Transport {
 public:
  HttpTransport(ServerConfig config, MCPOptions options) : config_(std::move(config)), options_(options) {}
  asio::awaitable<Handshake> open(std::stop_token stop) override;
  asio::awaitable<std::string> call(std::string tool, json arguments, std::stop_token stop) override;

 private:
  struct Posted;
  asio::awaitable<Posted> post(const json& message, std::chrono::milliseconds timeout, std::stop_token stop);

  ServerConfig config_;
  MCPOptions options_;
  std::string session_id_;
};

// A child speaking one JSON message per line.
//
// The ids are fixed (1, 2, 3), so an exchange that ends without its answer while the child
// lives on (a stop, a time-out, a line too long) leaves that answer owed: it may still come,
// and would then look like the answer to the next exchange of that id. Only calls ever reuse
// an id on the same child, so a child that owes a call's answer is not asked again: the server
// replaces it by a new child (handshake and listing anew) before the next call. This costs a
// restart only after a call was stopped or timed out, and never mistakes an answer, whether
// or not the late answer ever comes (a server that drops a stopped request would make a
// "skip the stale answer" rule wait for an answer that never comes, and eat the next one).
class StdioTransport final : public Transport {
 public:
  StdioTransport(ServerConfig config, MCPOptions options, asio::any_io_executor executor)
      : config_(std::move(config)), options_(options), executor_(std::move(executor)) {}
  ~StdioTransport() override { close(); }
  asio::awaitable<Handshake> open(std::stop_token stop) override;
  asio::awaitable<std::string> call(std::string tool, json arguments, std::stop_token stop) override;
  void close() override;
  bool needs_restart() const override { return owed_.contains(CALL_ID); }

 private:
  // Sends `request` and reads lines until the answer `id`, answering the server's own requests
  // on the way, all within `timeout`. None: no answer (time-out, or the child is gone).
  asio::awaitable<std::optional<json>> exchange(const json& request, int id, std::chrono::milliseconds timeout,
                                                std::stop_token stop);
  std::string stderr_hint() const;

  ServerConfig config_;
  MCPOptions options_;
  asio::any_io_executor executor_;
  std::unique_ptr<process::AsyncChild> child_;
  std::set<int> owed_;  // ids whose answer may still come
};

}  // namespace tavio::mcp
