#pragma once
// The agent's one HTTP(S) client. Requests run on libcurl driven by the event loop itself (one
// curl multi handle per io_context, its sockets watched by the loop's reactor); the awaiting
// coroutine is resumed on its own executor when its transfer ends, so the event loop never
// waits on the network and no thread sits between it and the socket.
//
// HTTPS uses the system's trust store; redirects are followed (http and https only); proxies
// come from the usual environment variables (http_proxy, https_proxy, all_proxy, no_proxy).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"

namespace tavio::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse;

// Lets the reader of a streamed body (HttpRequest::on_data) hold the transfer back while it
// cannot pass more on. While paused, no piece is handed over: libcurl keeps what it has read and
// stops reading the socket, so TCP slows the sender down, and the silence limit does not count.
// Use it on the event loop's thread only.
class BodyValve {
 public:
  void pause() { paused_ = true; }
  // Pieces come again, those held back first; they are handed over from the event loop, never
  // from within this call.
  void resume();
  bool paused() const { return paused_; }

 private:
  friend struct ValveLink;
  bool paused_ = false;
  std::function<void()> on_resume_;  // set by the client while the transfer runs
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, HEAD, or any other verb (sent as given)
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty, and always for POST
  // Whole-transfer limit (connect, send, wait, receive); zero means none.
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // When not zero, the transfer also fails when nothing arrives for this long: counted from
  // the start until the first byte, then between any two bytes. With `timeout` zero this lets a
  // long stream last as long as it keeps coming.
  std::chrono::milliseconds idle_timeout{0};
  // A PEM bundle to trust instead of the system's certificates; empty = system store.
  std::string ca_file;
  // When set, the body is handed over piece by piece as it arrives, on the event loop's thread,
  // instead of being kept in the response's `body`; `head` holds the status and the header
  // fields. An exception thrown here ends the transfer with its text as the error.
  std::function<void(const HttpResponse& head, std::string_view piece)> on_data;
  // With on_data: the reader's valve, to hold the body back while it cannot take more.
  std::shared_ptr<BodyValve> valve;
};

struct HttpResponse {
  long status = 0;  // the final response's status; 0 when the transfer failed
  std::string body;
  Headers headers;    // the final response's header fields, in order, names as received
  std::string error;  // transport failure (no connection, time-out, TLS, ...); empty on success
  bool timed_out = false;
  bool cancelled = false;  // the transfer was aborted through the stop token

  // True when a response arrived (whatever its status).
  bool ok() const { return error.empty(); }
  // The first header field of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Performs one request. Never throws for network failures: they come back in `error`.
// A stop requested on `stop` aborts the transfer at once (libcurl lets go of it and closes its
// connection): the response then has `cancelled` set and `error` "cancelled". A stop requested
// before the call sends nothing.
asio::awaitable<HttpResponse> http_request(HttpRequest request, std::stop_token stop = {});

}  // namespace tavio::http
