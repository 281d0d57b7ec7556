// tavio-agent: the local server the desktop app talks to.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "common/asio.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "server/listener.hpp"
#include "server/origin.hpp"

namespace {

// Every round allocates and frees request and response bodies of up to a few MB. With glibc's
// defaults the heap top is handed back to the kernel after each one and taken again by the next
// round (a system call and fresh zeroed pages each time), and bodies over the mmap threshold are
// mapped and unmapped each time. Keep the freed memory for reuse instead, up to a bound.
//
// One arena for every thread: the free memory a worker's arena keeps at its top is never given
// back by malloc_trim (only the main arena's is), so after a big tree or grep on the workers the
// agent would keep tens of MB for good. The event loop and the few workers rarely contend for
// it, and each thread's cache serves small blocks without the lock.
void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main() {
  using namespace tavio;
  tune_allocator();
  // Under a file-size limit a write past it fails with an error the agent reports, rather than
  // ending the agent.
  std::signal(SIGXFSZ, SIG_IGN);
  init_logging();
  if (auto error = load_settings_from_env(settings())) {
    std::fprintf(stderr, "tavio-agent: %s\n", error->c_str());
    return 2;
  }
  const Settings& s = settings();
  if (!server::is_loopback_host(s.agent_host) && s.agent_token.empty()) {
    std::fprintf(stderr,
                 "tavio-agent: refusing to listen on %s without AGENT_TOKEN: the WebSocket can run commands "
                 "on this machine, so set AGENT_TOKEN and connect with ?token=...\n",
                 s.agent_host.c_str());
    return 2;
  }
  try {
    asio::io_context io(1);
    const unsigned short port = server::start_server(io, s.agent_host, s.agent_port);
    LOG_INFO("tavio-agent listening on {}:{}", s.agent_host, port);
    io.run();
    // Pool work still running reports to the event loop when it ends: let it end first.
    wait_blocking_idle(std::chrono::seconds(5));
  } catch (const std::exception& e) {
    LOG_ERROR("tavio-agent failed: {}", e.what());
    return 1;
  }
  return 0;
}
