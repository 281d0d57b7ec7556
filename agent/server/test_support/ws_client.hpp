#pragma once
// Test helpers: an in-process agent server on a free port, and WebSocket and HTTP clients whose
// every operation runs on the client's own event loop with a deadline, so a test waiting for a
// message that never comes fails after the deadline instead of hanging.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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

inline constexpr std::chrono::seconds CLIENT_DEADLINE{10};

// The agent's server running on its own thread, on 127.0.0.1 and a free port.
class AgentServer {
 public:
  explicit AgentServer(server::ServerOptions options = {})
      : port_(server::start_server(io_, "127.0.0.1", 0, options)), thread_([this] { io_.run(); }) {}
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

// Runs `ioc` until `done` is true or the deadline passes; true when it is done.
template <class Done>
bool run_until(asio::io_context& ioc, Clock::time_point deadline, Done done) {
  while (!done()) {
    ioc.restart();
    if (Clock::now() >= deadline) return false;
    ioc.run_one_until(deadline);
  }
  return true;
}

// Starts one asynchronous operation and runs `ioc` until it completes; throws when it fails or
// the deadline passes (the socket is then closed, so the operation cannot complete later).
template <class Start, class Socket>
void run_op(asio::io_context& ioc, Socket& socket, Start start, std::chrono::milliseconds deadline = CLIENT_DEADLINE) {
  bool finished = false;
  error_code result;
  start([&](error_code ec, auto&&...) {
    finished = true;
    result = ec;
  });
  if (!run_until(ioc, Clock::now() + deadline, [&] { return finished; })) {
    error_code ignored;
    socket.close(ignored);
    run_until(ioc, Clock::now() + std::chrono::seconds(1), [&] { return finished; });
    throw std::runtime_error("no answer from the agent within the deadline");
  }
  if (result) throw boost::system::system_error(result);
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
  run_op(ioc, sock, [&](auto handler) {
    sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), handler);
  });
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.keep_alive(keep_alive);
  run_op(ioc, sock, [&](auto handler) { http::async_write(sock, req, handler); });
  beast::flat_buffer buf;
  HttpReply r;
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);
  run_op(ioc, sock, [&](auto handler) { http::async_read_header(sock, buf, parser, handler); });
  if (parser.get().result() != http::status::switching_protocols) {
    run_op(ioc, sock, [&](auto handler) { http::async_read(sock, buf, parser, handler); });
  }
  r.raw = parser.release();
  r.status = static_cast<int>(r.raw.result_int());
  r.body = r.raw.body();
  return r;
}

// A WebSocket client. Every call gives up after CLIENT_DEADLINE (throws); recv_for waits only
// as long as it is told and leaves its read pending for the next receive. Pings from the agent
// are answered while a receive waits.
class WsClient {
 public:
  explicit WsClient(unsigned short port, const std::string& target = "/ws",
                    std::optional<std::string> origin = std::nullopt)
      : ws_(ioc_) {
    run_op(ioc_, socket(), [&](auto handler) {
      socket().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), handler);
    });
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    ws_.read_message_max(0);
    websocket::response_type res;
    try {
      run_op(ioc_, socket(), [&](auto handler) { ws_.async_handshake(res, "127.0.0.1", target, handler); });
    } catch (const std::exception&) {
      throw std::runtime_error("handshake failed: " + std::to_string(res.result_int()));
    }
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
  void send_text(const std::string& text) { write(text, true); }
  void send_binary(const std::string& bytes) { write(bytes, false); }

  // The next message's text; throws when none comes within the deadline or the connection ends.
  std::string recv_text() {
    auto text = recv_text_for(CLIENT_DEADLINE);
    if (!text) throw std::runtime_error("no message from the agent within the deadline");
    return *text;
  }
  json recv() { return json::parse(recv_text()); }

  // The next message when one comes within `wait`; nothing otherwise (the read goes on).
  std::optional<std::string> recv_text_for(std::chrono::milliseconds wait) {
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
        reading_ = false;
        read_done_ = true;
        read_error_ = ec;
      });
    }
    if (!run_until(ioc_, Clock::now() + wait, [this] { return read_done_; })) return std::nullopt;
    read_done_ = false;
    if (read_error_) throw boost::system::system_error(read_error_);
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
  }
  std::optional<json> recv_for(std::chrono::milliseconds wait) {
    auto text = recv_text_for(wait);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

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

  // Goes away without a closing handshake, as a crashed client does.
  void drop() {
    error_code ignored;
    socket().close(ignored);
  }

  tcp::socket& socket() { return ws_.next_layer(); }

 private:
  void write(const std::string& bytes, bool text) {
    ws_.text(text);
    run_op(ioc_, socket(), [&](auto handler) { ws_.async_write(asio::buffer(bytes), handler); });
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  error_code read_error_;
};

}  // namespace tavio::testing
