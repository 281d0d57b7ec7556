// The tavio-server program itself: its command line, its environment and its start-up.
#include "test_http.hpp"
#include "testing/scripted_chat_server.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavio::service::test {
namespace {

// A child process with pipes on its standard streams.
class Child {
 public:
  // The child gets one end of each pipe as descriptor 0, 1 or 2, and the parent keeps the other
  // end.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child needs only the copies at 0, 1 and 2. If it kept in[1], it would hold its own input
    // open and never see the end of it.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> argv_s = {TAVIO_SERVER_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into argv_s and env_s, so both must be complete before the pointers are
    // taken and must live until the spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This is the child's whole environment: nothing set for the test run, such as UPSTREAM_URL,
    // is inherited.
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, TAVIO_SERVER_EXE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has just closed its copies of the child's ends; with a write end still open here,
    // reading the output would never come to an end.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("could not start " + std::string(TAVIO_SERVER_EXE));
  }
  // Kills and reaps a child that finish() was not called for, as when a failed ASSERT leaves the
  // test early.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Repeats after short writes, then closes the pipe so that the child sees the end of its input.
  // It can therefore be used only once.
  void write_stdin(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(in_, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(in_);
    in_ = -1;
  }

  // One line of standard output without its newline (empty at the end of output).
  std::string read_line() {
    // Reading byte by byte takes nothing beyond the newline, so later output is still there for
    // finish().
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  static std::string read_all(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

  struct Outcome {
    int exit_code;
    std::string out, err;
  };
  Outcome finish() {
    // A child that reads its input to the end would otherwise wait forever.
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    // Output is drained before waitpid, because a child blocked on a full pipe would never exit.
    Outcome o{-1, read_all(out_), read_all(err_)};
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is reaped, so the destructor must not signal this number, which the system may
    // have given to another.
    pid_ = -1;
    // A death by signal is reported as shells do: SIGKILL (9) gives 137.
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }
  // Call this before finish(): afterwards pid_ is -1, which kill takes as every process it may
  // signal.
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

std::vector<std::string> base_env(const TempDir& home) { return {"HOME=" + home.path(), "PATH=/usr/bin:/bin"}; }

TEST(Program, AddsAccountsFromTheCommandLineAndServesThem) {
  TempDir home, data;
  tavio::testing::ScriptedChatServer upstream(json::array({{{"content", "from upstream"}}}));

  // The address is given in mixed case and stored in lower case, which is why the second attempt
  // below collides with it.
  Child add({"user", "add", "Maria@Example.com", "--name", "Maria", "--data-dir", data.path()}, base_env(home));
  add.write_stdin("maria-password\n");
  const auto added = add.finish();
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "added account maria@example.com (Maria), the owner\n");

  Child again({"user", "add", "maria@example.com", "--data-dir", data.path()}, base_env(home));
  again.write_stdin("other-password\n");
  const auto dup = again.finish();
  EXPECT_EQ(dup.exit_code, 1);
  EXPECT_NE(dup.err.find("already exists"), std::string::npos) << dup.err;

  std::string base = upstream.url();
  base.erase(base.size() - std::string("/chat/completions").size());  // a base address works as UPSTREAM_URL
  auto env = base_env(home);
  env.push_back("UPSTREAM_URL=" + base);
  env.push_back("UPSTREAM_MODEL=local-model");
  env.push_back("TAVIO_SERVER_DATA_DIR=" + data.path());
  // With port 0 the system picks a free port, which the test learns from the line the server
  // prints.
  Child server({"--port", "0"}, env);
  // This blocks until the server reports that it is listening, so the requests below cannot come
  // too early.
  const std::string line = server.read_line();
  const std::string prefix = "tavio-server listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const auto port = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));

  const auto in = post_json(port, "/api/tavio/auth", {{"email", "maria@example.com"}, {"password", "maria-password"}});
  ASSERT_EQ(in.status, 200u) << in.body;
  EXPECT_EQ(in.js()["user"]["name"], "Maria");
  const auto answer = post_json(port, "/q7/v1/chat/completions", {{"model", "q7-flash"}, {"messages", json::array()}});
  EXPECT_EQ(answer.status, 200u) << answer.body;
  ASSERT_EQ(upstream.request_count(), 1u);
  // The client asked for q7-flash; UPSTREAM_MODEL decides the name the upstream sees.
  EXPECT_EQ(upstream.requests()[0].body_json["model"], "local-model");

  // The first server still holds this port.
  Child second({"--port", std::to_string(port)}, env);
  const auto refused = second.finish();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("is tavio-server already running?"), std::string::npos) << refused.err;

  server.signal(SIGTERM);
  const auto stopped = server.finish();
  // A process killed by an unhandled SIGTERM would give 143 here, so 0 shows that the server shut
  // down by itself.
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err.find("maria-password"), std::string::npos) << "passwords never reach the log";
}

TEST(Program, RefusesUnusableSettings) {
  TempDir home;
  const std::pair<std::vector<std::string>, const char*> table[] = {
      {{"--host", "0.0.0.0"}, "loopback only"},
      {{"--port", "http"}, "--port"},
      {{"serve"}, "unexpected argument"},
      {{"user", "remove", "a@b.c"}, "Usage"},
  };
  for (const auto& [args, text] : table) {
    Child c(args, base_env(home));
    const auto o = c.finish();
    // Unusable arguments and settings exit with 2, while the failures in the test above, a
    // duplicate account and a taken port, exit with 1.
    EXPECT_EQ(o.exit_code, 2) << args[0];
    EXPECT_NE(o.err.find(text), std::string::npos) << o.err;
  }
  auto env = base_env(home);
  env.push_back("UPSTREAM_URL=localhost:11434");
  Child c({}, env);
  const auto o = c.finish();
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_NE(o.err.find("UPSTREAM_URL must start with http:// or https://"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace tavio::service::test
