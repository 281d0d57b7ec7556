#pragma once
// Shared by the MCP client's tests: the fake stdio servers, files that record their process
// ids, and running the client's awaits on a loop of the test's own.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "mcp/manager.hpp"
#include "testing/event_loop.hpp"

namespace tavio::mcp::test {

using namespace std::chrono_literals;
using testing::process_gone;
using testing::run_coroutine;
using testing::run_until;

// Time-outs no test waits out unless something is wrong, and a short grace.
inline MCPOptions generous_options() {
  MCPOptions o;
  o.handshake_step = 60s;
  o.http_connect = 60s;
  o.call = 60s;
  o.terminate_grace = 200ms;
  return o;
}

// A file the fake servers append their process ids to, one per start; removed with the object.
class PidFile {
 public:
  PidFile() {
    char tmpl[] = "/tmp/tavio-mcp-pids-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
  }
  ~PidFile() { std::filesystem::remove(path_); }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  const std::string& path() const { return path_; }
  std::vector<pid_t> pids() const {
    std::ifstream in(path_);
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

 private:
  std::string path_;
};

// A stdio entry that starts the fake server in `mode`, recording its pid in `pids`.
inline ServerConfig fake_server(const std::string& name, const std::string& mode, const PidFile& pids) {
  ServerConfig c;
  c.name = name;
  c.type = "stdio";
  c.command = FAKE_MCP_SERVER_BIN;
  c.args = {mode};
  c.env = {{"FAKE_MCP_PID_FILE", pids.path()}};
  return c;
}

// A stop requested from another thread after `delay`, or once `ready()` holds (looked at every
// few milliseconds, for at most 20 s); joined with the object.
class StopLater {
 public:
  explicit StopLater(std::chrono::milliseconds delay)
      : thread_([this, delay] {
          std::this_thread::sleep_for(delay);
          source_.request_stop();
        }) {}
  template <class Pred>
  explicit StopLater(Pred ready)
      : thread_([this, ready] {
          for (int i = 0; i < 4000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          source_.request_stop();
        }) {}
  ~StopLater() { thread_.join(); }
  StopLater(const StopLater&) = delete;
  StopLater& operator=(const StopLater&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::thread thread_;
};

// Runs the loop for `d` (a late answer has time to arrive); asserts nothing about time.
inline void run_for(asio::io_context& io, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  run_until(io, [&] { return std::chrono::steady_clock::now() >= end; }, d + 10s);
}

inline bool connect(asio::io_context& io, MCPServer& s, std::stop_token stop = {}) {
  return run_coroutine(io, s.connect(stop));
}

inline std::string call(asio::io_context& io, MCPServer& s, const std::string& tool, const json& args,
                        std::stop_token stop = {}) {
  return run_coroutine(io, s.call_tool(tool, args, stop));
}

}  // namespace tavio::mcp::test
