#pragma once
// The agent's server: accepts connections on AGENT_HOST and the port and serves each one.
#include <string>

#include "server/beast.hpp"
#include "server/options.hpp"

namespace tavio::server {

// Binds and starts accepting on `io`; returns the bound port (useful with port 0).
// Throws std::system_error when the address cannot be bound.
unsigned short start_server(asio::io_context& io, const std::string& host, unsigned short port,
                            ServerOptions options = {});

}  // namespace tavio::server
