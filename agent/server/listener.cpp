#include "server/listener.hpp"

#include "common/log.hpp"
#include "server/http_session.hpp"

namespace tavio::server {
namespace {

asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // e.g. too many open files: keep accepting
    }
    // Replies and streamed messages are small writes that must leave at once rather than wait
    // for the client's acknowledgement of the previous one.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve_http(std::move(socket)), asio::detached);
  }
}

}  // namespace

unsigned short start_server(asio::io_context& io, const std::string& host, unsigned short port) {
  const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  const unsigned short bound = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(std::move(acceptor)), asio::detached);
  return bound;
}

}  // namespace tavio::server
