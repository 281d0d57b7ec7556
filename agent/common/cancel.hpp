#pragma once
// The stop path. Every handled client message gets a std::stop_source; its token is handed
// down to each long wait (an HTTP transfer, a child process, work on the worker pool), which
// registers a std::stop_callback that aborts the wait at once. A wait that was stopped throws
// Cancelled, which unwinds the handling up to the message dispatcher.
#include <stop_token>

namespace tavio {

// Thrown by a wait that was stopped. Deliberately not a std::exception: the handlers that turn
// failures into replies ("Erro: ...", "Internal error: ...") catch std::exception and must let
// a cancellation through to the dispatcher, which answers it on its own.
struct Cancelled {};

// Throws Cancelled when a stop was requested on `stop`.
inline void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Cancelled{};
}

}  // namespace tavio
