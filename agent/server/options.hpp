#pragma once
// Limits of the agent's server that tests may set lower than in production.
#include <chrono>
#include <cstddef>

namespace tavio::server {

struct ServerOptions {
  // Keep-alive of a WebSocket: after half of this without a frame from the client the agent
  // pings it, and after all of it the connection is closed.
  std::chrono::seconds idle_timeout{300};
  // Most bytes waiting to be sent to one client. A client that lets more pile up (it does not
  // read) is disconnected.
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
};

}  // namespace tavio::server
