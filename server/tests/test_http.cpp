/*
 * Blocking helpers that let tests talk to a service over loopback and clean up afterwards. Both
 * request functions hand a writer to one shared exchange, which opens a connection, runs the
 * writer, reads a response and flattens it into plain strings. The service wrapper binds first and
 * then serves from a second thread, so the port is known before a test sends its first request.
 */
#include "test_http.hpp"

#include "service_log.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <functional>
#include <spdlog/sinks/base_sink.h>
#include <stdexcept>
#include <stdlib.h>

namespace tavio::service::test {

namespace beast = boost::beast;

namespace {

// One exchange on a fresh connection: `send` writes the request, then one response is read. It
// runs asynchronously so that the stream's expiry bounds every step: a service that never
// answers fails the test instead of hanging it.
HttpReply exchange(unsigned short port, const std::function<asio::awaitable<void>(beast::tcp_stream&)>& send) {
  asio::io_context io;
  auto reply = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<HttpReply> {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        // Set once, so the 60 seconds cover connect, write and read together, not each step.
        stream.expires_after(std::chrono::seconds(60));
        co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::use_awaitable);
        co_await send(stream);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        const auto& res = parser.get();
        HttpReply out;
        out.status = res.result_int();
        out.body = res.body();
        for (const auto& field : res) {
          std::string name(field.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // Assignment means a repeated header keeps its last value only.
          out.headers[name] = std::string(field.value());
        }
        // The reply is already complete, so an error here, such as a peer that closed first, is
        // ignored.
        beast::error_code ec;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        co_return out;
      },
      asio::use_future);
  // Runs the coroutine on the calling thread until it ends; get() then returns the reply or
  // rethrows what the coroutine threw, such as a timeout.
  io.run();
  return reply.get();
}

}  // namespace

HttpReply http_request(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body, const Headers& headers) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set() replaces, so a caller can override Host, but a repeated name collapses to its last
  // value; sending duplicates takes raw_request.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the body assignment.
  req.prepare_payload();
  return exchange(port, [&req](beast::tcp_stream& stream) -> asio::awaitable<void> {
    co_await http::async_write(stream, req, asio::use_awaitable);
  });
}

HttpReply raw_request(unsigned short port, const std::string& bytes) {
  return exchange(port, [&bytes](beast::tcp_stream& stream) -> asio::awaitable<void> {
    co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
  });
}

HttpReply post_json(unsigned short port, const std::string& target, const json& body, Headers headers) {
  // Appended last, so it replaces a Content-Type given by the caller.
  headers.emplace_back("Content-Type", "application/json");
  return http_request(port, "POST", target, dump_ascii(body), headers);
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, hence a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "tavio-server-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunningService::RunningService(ServiceOptions options) {
  options.port = 0;
  service_ = std::make_unique<Service>(std::move(options));
  // Listening before the thread starts means a throw here leaves no thread to join.
  port_ = service_->listen();
  thread_ = std::thread([this] { service_->run(); });
}

RunningService::~RunningService() {
  service_->stop();
  // The thread uses the service, so it must have ended before the reset; destroying it unjoined
  // would terminate the process.
  thread_.join();
  service_.reset();
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The base class holds its own mutex here, but text() reads from another thread and can lock
    // only this one.
    std::lock_guard lock(lines_mutex);
    lines.append(msg.payload.data(), msg.payload.size()).push_back('\n');
  }
  void flush_() override {}
  mutable std::mutex lines_mutex;
  std::string lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { add_log_tap(sink_); }
LogCapture::~LogCapture() { remove_log_tap(sink_); }

std::string LogCapture::text() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

}  // namespace tavio::service::test
