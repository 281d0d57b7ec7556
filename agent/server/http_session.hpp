#pragma once
// One accepted TCP connection: HTTP requests (`/health`, CORS preflight, 404) until it asks
// for a WebSocket upgrade on `/ws`, which is checked and handed to a WebSocketSession.
#include "server/beast.hpp"
#include "server/options.hpp"

namespace tavio::server {

asio::awaitable<void> serve_http(tcp::socket socket, ServerOptions options);

}  // namespace tavio::server
