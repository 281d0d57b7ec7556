#pragma once
// Test helpers: an in-process agent server on a free port, and WebSocket and HTTP clients whose
// every operation runs on the client's own event loop with a deadline, so a test waiting for a
// message that never comes fails after the deadline instead of hanging. The clients are compiled
// once in their own library; a test includes only their interface.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/beast.hpp"
#include "server/listener.hpp"

namespace tavio::testing {

using server::beast::error_code;
namespace beast = server::beast;
namespace http = server::http;
namespace websocket = server::websocket;
using tcp = server::tcp;
using Clock = std::chrono::steady_clock;

// Only a guard against a test hanging: long enough that a loaded machine running the sanitizer
// build (a 64 MB frame takes seconds there) never trips it on a passing test.
inline constexpr std::chrono::seconds CLIENT_DEADLINE{30};

// The agent's server running on its own thread, on 127.0.0.1 and a free port.
class AgentServer {
 public:
  explicit AgentServer(server::ServerOptions options = {});
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;
  unsigned short port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct HttpReply {
  int status = 0;
  std::string body;
  http::response<http::string_body> raw;
};

HttpReply http_request(unsigned short port, http::verb verb, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       bool keep_alive = false);

// A WebSocket client. Every call gives up after CLIENT_DEADLINE (throws); recv_for waits only
// as long as it is told and leaves its read pending for the next receive. Pings from the agent
// are answered while a receive waits.
class WsClient {
 public:
  explicit WsClient(unsigned short port, const std::string& target = "/ws",
                    std::optional<std::string> origin = std::nullopt);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Status of a raw upgrade request: 101 when accepted, else the HTTP status of the refusal.
  static int handshake_status(unsigned short port, const std::string& target, std::optional<std::string> origin);

  void send(const json& message) { send_text(dump_ascii(message)); }
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);

  // The next message's text; throws when none comes within the deadline or the connection ends.
  std::string recv_text();
  json recv() { return json::parse(recv_text()); }

  // The next message when one comes within `wait`; nothing otherwise (the read goes on).
  std::optional<std::string> recv_text_for(std::chrono::milliseconds wait);
  std::optional<json> recv_for(std::chrono::milliseconds wait);

  // Next message of `type`, skipping others (e.g. a watcher's file_tree).
  json recv_type(const std::string& type);

  // Reads until the connection is closed by the server; returns the close code.
  int recv_close_code();

  // Goes away without a closing handshake, as a crashed client does.
  void drop();

  // The client's socket descriptor (for socket options).
  int native_handle();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavio::testing
