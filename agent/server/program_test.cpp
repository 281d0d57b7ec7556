// The tavio-agent program itself: start-up checks of its settings and the real listener.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "process/process.hpp"
#include "server/test_support/ws_client.hpp"

namespace tavio::testing {
namespace {

process::ProcessResult run_agent(std::vector<std::pair<std::string, std::string>> env) {
  process::ProcessSpec spec;
  spec.argv = {TAVIO_AGENT_BIN};
  spec.env = std::move(env);
  spec.env.emplace_back("HOME", "/nonexistent-home-for-tests");
  spec.timeout = std::chrono::seconds(20);
  return process::run_process(spec);
}

TEST(AgentProgram, RefusesUnusableSettingsAtStart) {
  struct Case { std::vector<std::pair<std::string, std::string>> env; const char* message; };
  const Case cases[] = {
      {{{"CONTEXT_WINDOW", "128k"}}, "CONTEXT_WINDOW must be a whole number"},
      {{{"CONTEXT_WINDOW", "1.5"}}, "CONTEXT_WINDOW must be a whole number"},
      {{{"AGENT_PORT", "70000"}}, "AGENT_PORT must be a port number"},
      {{{"AGENT_HOST", "0.0.0.0"}, {"AGENT_PORT", "0"}}, "refusing to listen on 0.0.0.0 without AGENT_TOKEN"},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.env);
    ASSERT_TRUE(r.started()) << r.start_error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The status of /health once the agent answers it (0 when it never does within 10 s).
int wait_for_health(unsigned short port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      return http_request(port, http::verb::get, "/health").status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return 0;
}

// The real program serves /health and a WebSocket, and keeps serving after its standard error
// is closed (the desktop shell drops the agent's pipes).
TEST(AgentProgram, ServesAndSurvivesAClosedStderr) {
  const unsigned short port = free_port();
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    ::setenv("AGENT_PORT", std::to_string(port).c_str(), 1);
    ::setenv("HOME", "/nonexistent-home-for-tests", 1);
    ::execl(TAVIO_AGENT_BIN, TAVIO_AGENT_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(err_pipe[0]);  // every later log line now meets a closed pipe

  EXPECT_EQ(wait_for_health(port), 200);
  {
    WsClient c(port);  // logs "connected", written to the closed pipe
    c.send(json{{"type", "cancel"}});
    EXPECT_EQ(c.recv()["status"], "cancelled");
  }
  EXPECT_EQ(http_request(port, http::verb::get, "/health").status, 200);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Out of file descriptors, the agent keeps serving its open connections, says so once, and
// accepts again as soon as descriptors are free.
TEST(AgentProgram, KeepsServingWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (it checks memory through a pipe); "
                  "the release build runs this test";
#endif
  const unsigned short port = free_port();
  char log_name[] = "/tmp/tavio-agent-log-XXXXXX";
  const int log_fd = ::mkstemp(log_name);
  ASSERT_GE(log_fd, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit few{48, 48};
    ::setrlimit(RLIMIT_NOFILE, &few);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::setenv("AGENT_PORT", std::to_string(port).c_str(), 1);
    ::setenv("HOME", "/nonexistent-home-for-tests", 1);
    ::execl(TAVIO_AGENT_BIN, TAVIO_AGENT_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(log_fd);
  const auto log_text = [&] {
    std::ifstream in(log_name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  ASSERT_EQ(wait_for_health(port), 200);

  WsClient client(port);  // connected before the descriptors run out
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 80; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));  // waits in the backlog when not accepted
  }
  const std::string failed = "Accepting connections failed";
  for (int i = 0; i < 2000 && log_text().find(failed) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client.send(json{{"type", "add_context"}, {"paths", {"still served"}}});
  EXPECT_EQ(client.recv()["files"], json::array({"still served"}));
  EXPECT_EQ(count_of(log_text(), failed), 1u) << log_text();  // retried quietly meanwhile

  for (auto& s : idle) s.close();
  EXPECT_EQ(http_request(port, http::verb::get, "/health").status, 200);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(log_name);
}

}  // namespace
}  // namespace tavio::testing
