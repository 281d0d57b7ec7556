/*
 * Runs the agent's server inside the test process and talks to it over loopback, making
 * asynchronous Asio and Beast calls look blocking. The server's event loop has its own thread,
 * while a client's loop runs on the calling thread and only during a call. Connects, handshakes,
 * writes and HTTP reads go through run_op, which closes the socket on a timeout. WebSocket
 * receives use run_until directly, so a read that timed out stays pending in the client's state
 * for a later call.
 */
#include "server/test_support/ws_client.hpp"

#include "common/blocking.hpp"

#include <stdexcept>
#include <thread>

namespace tavio::testing {
namespace {

// Runs `ioc` until `done` is true or the deadline passes; true when it is done.
template <class Done>
bool run_until(asio::io_context& ioc, Clock::time_point deadline, Done done) {
  // Testing `done` before the clock means an operation finished by the last handler counts even if
  // the deadline passed meanwhile.
  while (!done()) {
    // A context that ran out of work stays stopped, and run_one_until would then return at once
    // without running anything.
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
  // The handler writes to these two locals by reference, so this frame has to outlive it.
  bool finished = false;
  error_code result;
  start([&](error_code ec, auto&&...) {
    finished = true;
    result = ec;
  });
  if (!run_until(ioc, Clock::now() + deadline, [&] { return finished; })) {
    error_code ignored;
    socket.close(ignored);
    // Closing only cancels the operation; its handler still has to run on `ioc`, so the loop gets
    // up to another second for that before the throw.
    run_until(ioc, Clock::now() + std::chrono::seconds(1), [&] { return finished; });
    throw std::runtime_error("no answer from the agent within the deadline");
  }
  if (result) throw boost::system::system_error(result);
}

}  // namespace

struct AgentServer::State {
  explicit State(const server::ServerOptions& options)
      : port(server::start_server(io, "127.0.0.1", 0, options)), thread([this] { io.run(); }) {}
  ~State() {
    // Makes run() return on the server thread; join would otherwise wait for an event loop that
    // keeps serving.
    io.stop();
    thread.join();
    // Pool work still running reports to this event loop when it ends: let it end first.
    wait_blocking_idle(std::chrono::seconds(30));
  }
  // Declaration order matters: the loop exists before the server is started on it, and the port is
  // set before the thread begins to run the loop.
  asio::io_context io{1};
  unsigned short port;
  std::thread thread;
};

AgentServer::AgentServer(server::ServerOptions options) : state_(std::make_unique<State>(options)) {}
AgentServer::~AgentServer() = default;
unsigned short AgentServer::port() const { return state_->port; }

HttpReply http_request(unsigned short port, http::verb verb, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, bool keep_alive) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  run_op(ioc, sock, [&](auto handler) {
    sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), handler);
  });
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  // `set` replaces a field of the same name, so a caller can override Host, and of repeated names
  // the last wins.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.keep_alive(keep_alive);
  run_op(ioc, sock, [&](auto handler) { http::async_write(sock, req, handler); });
  beast::flat_buffer buf;
  HttpReply r;
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may announce a Content-Length but carries no body, so the parser must not wait
  // for one.
  parser.skip(verb == http::verb::head);
  run_op(ioc, sock, [&](auto handler) { http::async_read_header(sock, buf, parser, handler); });
  // After a 101 the connection carries WebSocket frames, so there is no HTTP body to read.
  if (parser.get().result() != http::status::switching_protocols) {
    run_op(ioc, sock, [&](auto handler) { http::async_read(sock, buf, parser, handler); });
  }
  r.raw = parser.release();
  r.status = static_cast<int>(r.raw.result_int());
  r.body = r.raw.body();
  return r;
}

struct WsClient::State {
  tcp::socket& socket() { return ws.next_layer(); }

  void write(const std::string& bytes, bool text) {
    ws.text(text);
    // `bytes` is sent without a copy, which works because run_op returns after the write has
    // ended.
    run_op(ioc, socket(), [&](auto handler) { ws.async_write(asio::buffer(bytes), handler); });
  }

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  // True from the start of a read until its handler runs, possibly across several receive calls.
  bool reading = false;
  bool read_done = false;
  error_code read_error;
};

WsClient::WsClient(unsigned short port, const std::string& target, std::optional<std::string> origin)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  run_op(s.ioc, s.socket(), [&](auto handler) {
    s.socket().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), handler);
  });
  s.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  }));
  // Zero turns off Beast's size limit for incoming messages.
  s.ws.read_message_max(0);
  websocket::response_type res;
  try {
    run_op(s.ioc, s.socket(), [&](auto handler) { s.ws.async_handshake(res, "127.0.0.1", target, handler); });
  } catch (const std::exception&) {
    throw std::runtime_error("handshake failed: " + std::to_string(res.result_int()));
  }
}

WsClient::~WsClient() = default;

int WsClient::handshake_status(unsigned short port, const std::string& target, std::optional<std::string> origin) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (origin) headers.emplace_back("Origin", *origin);
  // Without keep-alive, "close" would be added to the Connection field beside "Upgrade".
  return http_request(port, http::verb::get, target, headers, /*keep_alive=*/true).status;
}

void WsClient::send_text(const std::string& text) { state_->write(text, true); }
void WsClient::send_binary(const std::string& bytes) { state_->write(bytes, false); }

std::string WsClient::recv_text() {
  auto text = recv_text_for(CLIENT_DEADLINE);
  if (!text) throw std::runtime_error("no message from the agent within the deadline");
  return *text;
}

std::optional<std::string> WsClient::recv_text_for(std::chrono::milliseconds wait) {
  auto& s = *state_;
  // Beast allows one read at a time on a stream: after a 100 ms wait that timed out, the next call
  // waits for that same read instead of starting another.
  if (!s.reading) {
    s.reading = true;
    s.read_done = false;
    s.ws.async_read(s.buffer, [&s](error_code ec, std::size_t) {
      s.reading = false;
      s.read_done = true;
      s.read_error = ec;
    });
  }
  if (!run_until(s.ioc, Clock::now() + wait, [&s] { return s.read_done; })) return std::nullopt;
  s.read_done = false;
  if (s.read_error) throw boost::system::system_error(s.read_error);
  std::string text = beast::buffers_to_string(s.buffer.data());
  // async_read appends to the buffer, so without this the next message would begin with this one's
  // text.
  s.buffer.consume(s.buffer.size());
  return text;
}

std::optional<json> WsClient::recv_for(std::chrono::milliseconds wait) {
  auto text = recv_text_for(wait);
  if (!text) return std::nullopt;
  return json::parse(*text);
}

json WsClient::recv_type(const std::string& type) {
  // The bound ends the search when other messages keep coming, since each receive starts a fresh
  // deadline. Skipped messages are discarded.
  for (int i = 0; i < 1000; ++i) {
    json m = recv();
    if (m.value("type", "") == type) return m;
  }
  throw std::runtime_error("no message of type " + type);
}

int WsClient::recv_close_code() {
  try {
    // Left only by an exception. A missed deadline throws a plain runtime_error, which passes the
    // handler below.
    for (;;) recv_text();
  } catch (const boost::system::system_error& e) {
    // `closed` means the closing handshake took place, so a close reason exists; a broken
    // connection is rethrown.
    if (e.code() != websocket::error::closed) throw;
  }
  return static_cast<int>(state_->ws.reason().code);
}

void WsClient::drop() {
  error_code ignored;
  // Closes the TCP socket beneath the WebSocket layer, so no close frame is sent.
  state_->socket().close(ignored);
}

int WsClient::native_handle() { return state_->socket().native_handle(); }

}  // namespace tavio::testing
