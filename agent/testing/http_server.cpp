/*
 * Runs the accept loop and one coroutine per connection on a single io_context driven by one
 * thread, so the connection state needs no lock. serve reads a request, hands it to the stored
 * handler and sends back either a whole response or, through write_streamed, a list of pieces as
 * chunks. Beside this, a wait on the socket notices a client that closes its end while the answer
 * is in the making. stop() hands the closing of the sockets to the server's thread and then joins
 * it.
 */
#include "testing/http_server.hpp"

#include <boost/beast/core.hpp>

#include <atomic>
#include <cerrno>
#include <exception>
#include <set>
#include <sys/socket.h>
#include <stdexcept>
#include <thread>

namespace tavio::testing {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct TestHttpServer::Impl {
  // What is known of the client of the request being answered.
  struct Watch {
    // Cleared once the answer is done, so that a wait result arriving late is ignored.
    bool watching = true;
    // Tells write_streamed to give up before its next piece, and keeps one request from being
    // counted twice.
    bool gone = false;
  };

  // Declared before the context: the coroutines it destroys at the end still use them.
  StreamingHandler handler;
  std::set<tcp::socket*> open_sockets;  // server thread only
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  // Atomic because tests read the counters from their own threads while the server's thread raises
  // them.
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> abandoned{0};
  std::thread thread;
  bool stopped = false;

  // Ends every connection at once, so clients see the server go away.
  void close_all() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Closing does not change the set during this loop: a connection takes itself out only when
    // its coroutine resumes or is destroyed.
    for (tcp::socket* socket : open_sockets) socket->close(ignored);
  }

  // Both a failed write and the socket wait can find the same client gone; the flag makes the
  // request count once.
  void client_left(Watch& watch) {
    if (watch.gone) return;
    watch.gone = true;
    ++abandoned;
  }

  // Writes the head and the pieces as chunks; false when the client went away first.
  asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, StreamedResponse& reply, unsigned version, Watch& watch) {
    boost::system::error_code ec;
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(reply.status), version};
    head.set(bhttp::field::content_type, reply.content_type);
    head.set(bhttp::field::cache_control, "no-cache");
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{head};
    co_await bhttp::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      client_left(watch);
      co_return false;
    }
    for (StreamPiece& piece : reply.pieces) {
      // The hook comes first, then the delay, and only then the look at the watch, so a client
      // that left during either is noticed before more is written.
      if (piece.before) co_await piece.before();
      if (piece.delay.count() > 0) {
        asio::steady_timer timer(ioc);
        timer.expires_after(piece.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (watch.gone) co_return false;
      // A piece without bytes serves for its pause alone. Written out it would be a chunk of size
      // zero, which marks the end of a chunked body.
      if (piece.bytes.empty()) continue;
      co_await asio::async_write(stream.socket(), bhttp::make_chunk(asio::buffer(piece.bytes)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        client_left(watch);
        co_return false;
      }
    }
    // Leaves out the closing chunk, and serve then closes the socket, so the client sees a body
    // that breaks off.
    if (reply.cut) co_return true;
    co_await asio::async_write(stream.socket(), bhttp::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      client_left(watch);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::tcp_stream stream(std::move(socket));
      tcp::socket* raw = &stream.socket();
      open_sockets.insert(raw);
      // Takes the socket out of the set however the coroutine ends, its destruction with the
      // context included. Declared after the stream, it runs before the socket dies, so the set
      // holds no dangling pointer.
      struct Forget {
        std::set<tcp::socket*>& set;
        tcp::socket* socket;
        ~Forget() { set.erase(socket); }
      } forget{open_sockets, raw};
      beast::flat_buffer buffer;
      for (;;) {
        // A parser serves one message, so each round needs a new one; the buffer stays, as it may
        // already hold bytes of the next request.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(std::uint64_t{1} << 30);
        boost::system::error_code ec;
        co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        Request request = parser.release();
        // Read now, because the request is moved into the handler below.
        const bool keep_alive = request.keep_alive();
        const unsigned version = request.version();
        // While the answer is being made or streamed, a client that closes its end is noticed.
        auto watch = std::make_shared<Watch>();
        // The callback shares ownership of the watch since it may run after this round is over.
        // The socket turns readable on data as well as on a close, so one byte is peeked: 0 means
        // closed, while a byte of a next request stays in place for the parser.
        stream.socket().async_wait(tcp::socket::wait_read, [this, raw, watch](boost::system::error_code wait_ec) {
          if (wait_ec || !watch->watching) return;
          char byte = 0;
          const ssize_t n = ::recv(raw->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) client_left(*watch);
        });
        Reply reply;
        try {
          reply = co_await handler(std::move(request));
        } catch (const std::exception& e) {
          reply = make_response(500, std::string("test server handler failed: ") + e.what(), "text/plain");
        }
        if (auto* streamed = std::get_if<StreamedResponse>(&reply)) {
          const bool whole = co_await write_streamed(stream, *streamed, version, *watch);
          // The flag goes down before the cancel: a wait that has already completed can no longer
          // be cancelled, and its callback must find the watch ended.
          watch->watching = false;
          stream.socket().cancel(ec);
          if (!whole || streamed->cut || !keep_alive) {
            stream.socket().close(ec);
            co_return;
          }
          continue;
        }
        // The watch ends before the response is written, so a write that fails here is not counted
        // as abandoned.
        watch->watching = false;
        stream.socket().cancel(ec);
        Response& response = std::get<Response>(reply);
        response.version(version);
        response.keep_alive(keep_alive && response.keep_alive());
        // Sets the length from the body, which tells a client on a kept connection where the
        // response ends.
        response.prepare_payload();
        co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !response.keep_alive()) break;
      }
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } catch (...) {
      // A connection that fails just ends.
    }
  }

  asio::awaitable<void> accept_loop() {
    try {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          // A closed acceptor means the server is stopping; after other errors the loop goes on
          // accepting.
          if (!acceptor.is_open()) break;
          continue;
        }
        ++connections;
        // Without this, small pieces of a streamed answer could be held back and merged.
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
      }
    } catch (...) {
    }
  }
};

// Wraps the plain handler so that serve deals with one handler type only.
TestHttpServer::TestHttpServer(Handler handler, unsigned short port)
    : TestHttpServer(StreamingHandler([handler = std::move(handler)](Request request) -> asio::awaitable<Reply> {
                       co_return Reply(co_await handler(std::move(request)));
                     }),
                     port) {}

TestHttpServer::TestHttpServer(StreamingHandler handler, unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // Done on the caller's thread with the throwing calls, so a port that is taken fails the
  // constructor, and clients can connect as soon as it returns.
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->ioc.run();
    } catch (...) {
    }
  });
}

TestHttpServer::~TestHttpServer() { stop(); }

// The sockets belong to the server's thread, so closing them is posted there. Must not be called
// from a handler, as the thread would then join itself. Later calls do nothing.
void TestHttpServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->close_all();
    impl->ioc.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

asio::any_io_executor TestHttpServer::executor() const { return impl_->ioc.get_executor(); }

std::size_t TestHttpServer::connections() const { return impl_->connections.load(); }

std::size_t TestHttpServer::abandoned_requests() const { return impl_->abandoned.load(); }

// 11 stands for HTTP/1.1; serve replaces it with the request's version and adds the length.
Response make_response(unsigned status, std::string body, const std::string& content_type) {
  Response response{static_cast<bhttp::status>(status), 11};
  response.set(bhttp::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

}  // namespace tavio::testing
