#pragma once
// Test helpers: an in-process agent server on a free port and a blocking WebSocket/HTTP client.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include "common/json.hpp"
#include "server/beast.hpp"
#include "server/listener.hpp"

namespace tavio::testing {

using server::beast::error_code;
namespace beast = server::beast;
namespace http = server::http;
namespace websocket = server::websocket;
using tcp = server::tcp;

// The agent's server running on its own thread, on 127.0.0.1 and a free port.
class AgentServer {
 public:
  AgentServer() : port_(server::start_server(io_, "127.0.0.1", 0)), thread_([this] { io_.run(); }) {}
  ~AgentServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  asio::io_context io_{1};
  unsigned short port_;
  std::thread thread_;
};

inline void set_receive_timeout(tcp::socket& s, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct HttpReply {
  int status = 0;
  std::string body;
  http::response<http::string_body> raw;
};

inline HttpReply http_request(unsigned short port, http::verb verb, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              bool keep_alive = false) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  set_receive_timeout(sock, std::chrono::seconds(10));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.keep_alive(keep_alive);
  http::write(sock, req);
  beast::flat_buffer buf;
  HttpReply r;
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);
  http::read_header(sock, buf, parser);
  if (parser.get().result() != http::status::switching_protocols) http::read(sock, buf, parser);
  r.raw = parser.release();
  r.status = static_cast<int>(r.raw.result_int());
  r.body = r.raw.body();
  return r;
}

// A WebSocket client with blocking calls; every receive gives up after 10 s (throws).
class WsClient {
 public:
  explicit WsClient(unsigned short port, const std::string& target = "/ws",
                    std::optional<std::string> origin = std::nullopt)
      : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_receive_timeout(ws_.next_layer(), std::chrono::seconds(10));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    ws_.read_message_max(0);
    websocket::response_type res;
    error_code ec;
    ws_.handshake(res, "127.0.0.1", target, ec);
    handshake_status_ = static_cast<int>(res.result_int());
    if (ec) throw std::runtime_error("handshake failed: " + std::to_string(handshake_status_));
  }

  // Status of a raw upgrade request: 101 when accepted, else the HTTP status of the refusal.
  static int handshake_status(unsigned short port, const std::string& target, std::optional<std::string> origin) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (origin) headers.emplace_back("Origin", *origin);
    return http_request(port, http::verb::get, target, headers, /*keep_alive=*/true).status;
  }

  void send(const json& message) { send_text(dump_ascii(message)); }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }

  std::string recv_text() {
    beast::flat_buffer buf;
    ws_.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  json recv() { return json::parse(recv_text()); }

  // Next message of `type`, skipping others (e.g. a watcher's file_tree).
  json recv_type(const std::string& type) {
    for (int i = 0; i < 1000; ++i) {
      json m = recv();
      if (m.value("type", "") == type) return m;
    }
    throw std::runtime_error("no message of type " + type);
  }

  // Reads until the connection is closed by the server; returns the close code.
  int recv_close_code() {
    try {
      for (;;) recv_text();
    } catch (const boost::system::system_error& e) {
      if (e.code() != websocket::error::closed) throw;
    }
    return static_cast<int>(ws_.reason().code);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  int handshake_status_ = 0;
};

}  // namespace tavio::testing
