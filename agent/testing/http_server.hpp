#pragma once
// A small HTTP/1.1 server on a free loopback port, running on a thread of its own, for
// tests. Each connection is served by its own coroutine, so a slow answer never holds up
// another connection; keep-alive is honoured.
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/asio.hpp"

namespace tavio::testing {

namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// One piece of a streamed answer: written as one chunk after `before` (when set) and `delay`.
struct StreamPiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  std::function<asio::awaitable<void>()> before;
};

// An answer sent in pieces as they come (chunked), each piece leaving in its own TCP segment.
// `cut`: the connection is closed after the last piece, without the end of the body.
struct StreamedResponse {
  unsigned status = 200;
  std::string content_type = "text/event-stream";
  std::vector<StreamPiece> pieces;
  bool cut = false;
};

using Reply = std::variant<Response, StreamedResponse>;

// Produces the answer to one request; runs on the server's thread. A handler that throws
// is answered with status 500.
using Handler = std::function<asio::awaitable<Response>(Request)>;
using StreamingHandler = std::function<asio::awaitable<Reply>(Request)>;

class TestHttpServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: a free port) and starts serving at once.
  explicit TestHttpServer(Handler handler, unsigned short port = 0);
  // The same with a handler that may stream its answers.
  explicit TestHttpServer(StreamingHandler handler, unsigned short port = 0);
  ~TestHttpServer();  // stops serving; open connections are dropped
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // The executor of the server's thread (for timers in handlers, or to reach shared state).
  asio::any_io_executor executor() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Requests whose client closed the connection before the answer was ready, or before a
  // streamed answer's last piece.
  std::size_t abandoned_requests() const;

  // Stops serving and joins the thread; also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A response with `body` and the given content type.
Response make_response(unsigned status, std::string body, const std::string& content_type = "application/json");

}  // namespace tavio::testing
