#include "server/listener.hpp"

#include "common/log.hpp"
#include "server/http_session.hpp"

namespace tavio::server {
namespace {

// How long the accept loop pauses after a failed accept (out of descriptors, for example):
// retrying at once would spin while nothing can change, starving the open connections.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, ServerOptions options) {
  asio::steady_timer pause(acceptor.get_executor());
  bool failing = false;  // one log line per run of failures
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (!failing) LOG_WARN("Accepting connections failed: {}; retrying", ec.message());
      failing = true;
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (failing) LOG_INFO("Accepting connections again");
    failing = false;
    // Replies and streamed messages are small writes that must leave at once rather than wait
    // for the client's acknowledgement of the previous one.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve_http(std::move(socket), options), asio::detached);
  }
}

}  // namespace

unsigned short start_server(asio::io_context& io, const std::string& host, unsigned short port,
                            ServerOptions options) {
  const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  const unsigned short bound = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(std::move(acceptor), options), asio::detached);
  return bound;
}

}  // namespace tavio::server
