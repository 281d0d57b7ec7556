#include "process/async_child.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/cancel.hpp"
#include "testing/event_loop.hpp"
#include "testing/processes.hpp"

namespace tavio::process {
namespace {

using namespace std::chrono_literals;
using testing::process_gone;
using testing::run_coroutine;
using testing::run_until;
using Clock = AsyncChild::Clock;
using LineRead = AsyncChild::LineRead;

ProcessSpec sh(const std::string& script) { return shell_spec(script); }

ProcessSpec argv(std::vector<std::string> words) {
  ProcessSpec spec;
  spec.argv = std::move(words);
  return spec;
}

Clock::time_point in(std::chrono::milliseconds d) { return Clock::now() + d; }

// Long enough that a test never waits it out unless something is wrong.
constexpr auto GENEROUS = 60s;

LineRead read(asio::io_context& io, AsyncChild& c, std::chrono::milliseconds limit = GENEROUS,
              std::stop_token stop = {}) {
  return run_coroutine(io, c.read_line(in(limit), stop));
}

AsyncChild::Write write(asio::io_context& io, AsyncChild& c, std::string line) {
  return run_coroutine(io, [](AsyncChild& c, std::string line) -> asio::awaitable<AsyncChild::Write> {
    co_return co_await c.write_line(line, in(GENEROUS), {});
  }(c, std::move(line)));
}

TEST(AsyncChild, ReadsLinesUntilTheStreamEnds) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), sh("echo one; printf '\\n'; printf 'two\\r\\nthree'"));
  EXPECT_EQ(read(io, c).text, "one");
  EXPECT_EQ(read(io, c).text, "");
  EXPECT_EQ(read(io, c).text, "two\r");
  const LineRead last = read(io, c);
  EXPECT_EQ(last.kind, LineRead::line);
  EXPECT_EQ(last.text, "three");
  EXPECT_EQ(read(io, c).kind, LineRead::closed);
  EXPECT_TRUE(run_until(io, [&] { return !c.running(); }));
  EXPECT_EQ(c.exit_status(), 0);
}

TEST(AsyncChild, WritesLinesToStandardInput) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), argv({"cat"}));
  for (const std::string line : {"hello", "", "{\"a\": 1}"}) {
    EXPECT_EQ(write(io, c, line), AsyncChild::Write::written);
    EXPECT_EQ(read(io, c).text, line);
  }
  // A line far larger than a pipe's buffer goes through while the other side reads it.
  const std::string big(1 << 20, 'b');
  std::optional<LineRead> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await c.read_line(in(GENEROUS), {}); }, asio::detached);
  EXPECT_EQ(write(io, c, big), AsyncChild::Write::written);
  EXPECT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(got->text, big);
}

TEST(AsyncChild, WorkingDirectoryAndEnvironment) {
  asio::io_context io;
  ProcessSpec spec = sh("pwd; printf '%s|%s\\n' \"$TAVIO_X\" \"$HOME\"");
  spec.cwd = "/tmp";
  spec.env = {{"TAVIO_X", "x y"}, {"HOME", "/tavio-home"}};
  AsyncChild c(io.get_executor(), spec);
  EXPECT_EQ(read(io, c).text, "/tmp");
  EXPECT_EQ(read(io, c).text, "x y|/tavio-home");
}

TEST(AsyncChild, StartFailureThrowsTheReason) {
  asio::io_context io;
  try {
    AsyncChild c(io.get_executor(), argv({"tavio-no-such-program"}));
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tavio-no-such-program: No such file or directory");
  }
}

TEST(AsyncChild, DeadlineEndsTheWaitAndLosesNothing) {
  asio::io_context io;
  // Half a line, then the rest only once told to.
  AsyncChild c(io.get_executor(), sh("printf hal; read x; echo f; cat"));
  EXPECT_EQ(read(io, c, 20ms).kind, LineRead::timed_out);
  EXPECT_EQ(read(io, c, 0ms).kind, LineRead::timed_out);
  EXPECT_EQ(write(io, c, "go"), AsyncChild::Write::written);
  EXPECT_EQ(read(io, c).text, "half");
  EXPECT_EQ(write(io, c, "more"), AsyncChild::Write::written);
  EXPECT_EQ(read(io, c).text, "more");
}

TEST(AsyncChild, StopThrowsCancelledAndTheNextReadGoesOn) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), argv({"cat"}));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_THROW(read(io, c, GENEROUS, stop.get_token()), Cancelled);
  stopper.join();
  // Already stopped: nothing is waited for.
  EXPECT_THROW(read(io, c, GENEROUS, stop.get_token()), Cancelled);
  EXPECT_EQ(write(io, c, "after"), AsyncChild::Write::written);
  EXPECT_EQ(read(io, c).text, "after");
}

TEST(AsyncChild, TooLongLineFailsAndItsRestIsSkipped) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), sh("head -c 300000 /dev/zero | tr '\\0' x; echo; echo next"),
               AsyncChildOptions{.max_line = 64 * 1024});
  EXPECT_EQ(read(io, c).kind, LineRead::too_long);
  EXPECT_EQ(read(io, c).text, "next");
  EXPECT_EQ(read(io, c).kind, LineRead::closed);
}

// The long line and the next arrive in one piece (written at once, read after they are in).
TEST(AsyncChild, TooLongLineReadInOnePiece) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), sh("read x; printf '%s\\nnext\\n' 12345678901"), AsyncChildOptions{.max_line = 10});
  EXPECT_EQ(write(io, c, "go"), AsyncChild::Write::written);
  EXPECT_TRUE(run_until(io, [&] { return !c.running(); }));
  EXPECT_EQ(read(io, c).kind, LineRead::too_long);
  EXPECT_EQ(read(io, c).text, "next");
}

TEST(AsyncChild, LineOfExactlyTheLimitPasses) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), sh("head -c 1000 /dev/zero | tr '\\0' y; echo"), AsyncChildOptions{.max_line = 1000});
  EXPECT_EQ(read(io, c).text, std::string(1000, 'y'));
}

// The child writes far more to standard error than a pipe holds before its one line of output.
TEST(AsyncChild, StandardErrorIsDrainedAllTheTime) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), sh("head -c 2000000 /dev/zero | tr '\\0' e >&2; echo tail-end >&2; echo done"));
  EXPECT_EQ(read(io, c).text, "done");
  EXPECT_TRUE(run_until(io, [&] { return !c.running(); }));
  run_until(io, [&] { return c.stderr_tail().ends_with("tail-end\n"); });
  const std::string tail = c.stderr_tail();
  EXPECT_LE(tail.size(), STDERR_TAIL_BYTES);
  EXPECT_TRUE(tail.ends_with("eeeetail-end\n")) << tail.substr(tail.size() > 40 ? tail.size() - 40 : 0);
}

TEST(AsyncChild, ChildThatEndsClosesTheStreamAndIsReaped) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), sh("read x; exit 3"));
  const pid_t pid = c.pid();
  EXPECT_EQ(write(io, c, "go"), AsyncChild::Write::written);
  EXPECT_EQ(read(io, c).kind, LineRead::closed);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pid); }));
  EXPECT_FALSE(c.running());
  EXPECT_EQ(c.exit_status(), 3);
  // Writing to it now fails quietly (no SIGPIPE ends the test).
  EXPECT_EQ(write(io, c, "anyone?"), AsyncChild::Write::closed);
}

// A leader that ends while a helper of its group still holds the pipe: the helper goes too,
// so the stream ends instead of waiting for the deadline.
TEST(AsyncChild, LeaderThatEndsTakesItsGroupAlong) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), sh("sleep 60 & echo $!; exit 0"));
  const LineRead helper = read(io, c);
  ASSERT_EQ(helper.kind, LineRead::line);
  EXPECT_EQ(read(io, c).kind, LineRead::closed);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(c.pid()); }));
  EXPECT_TRUE(testing::process_group_ended(c.pid()));  // the helper, a zombie of the system's reaper at most
}

TEST(AsyncChild, TerminateKillsTheWholeGroupAndReaps) {
  asio::io_context io;
  // The shell ignores SIGTERM: SIGKILL after the grace ends it; its helper dies with the group.
  AsyncChild c(io.get_executor(), sh("trap '' TERM; sleep 60 & echo $!; echo ready; wait"),
               AsyncChildOptions{.grace = 100ms});
  const pid_t pid = c.pid();
  const std::string helper = read(io, c).text;
  EXPECT_EQ(read(io, c).text, "ready");
  c.terminate();
  c.terminate();  // again: nothing more happens
  EXPECT_EQ(read(io, c).kind, LineRead::closed);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pid); }));
  EXPECT_TRUE(testing::process_group_ended(pid));
  EXPECT_FALSE(helper.empty());
  EXPECT_FALSE(c.running());
  EXPECT_EQ(c.exit_status(), 128 + SIGKILL);
}

TEST(AsyncChild, TerminateEndsPendingReadAndWrite) {
  asio::io_context io;
  AsyncChild c(io.get_executor(), sh("sleep 60"));  // never reads, never writes
  bool read_done = false, write_done = false;
  LineRead r;
  AsyncChild::Write w = AsyncChild::Write::written;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    r = co_await c.read_line(in(GENEROUS), {});
    read_done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    w = co_await c.write_line(std::string(1 << 20, 'w'), in(GENEROUS), {});  // fills the pipe
    write_done = true;
  }, asio::detached);
  for (int i = 0; i < 20; ++i) io.run_one_for(5ms);
  EXPECT_FALSE(read_done);
  EXPECT_FALSE(write_done);
  c.terminate();
  EXPECT_TRUE(run_until(io, [&] { return read_done && write_done; }));
  EXPECT_EQ(r.kind, LineRead::closed);
  EXPECT_EQ(w, AsyncChild::Write::closed);
  EXPECT_TRUE(run_until(io, [&] { return !c.running(); }));
}

TEST(AsyncChild, DestroyingTerminatesAndReaps) {
  asio::io_context io;
  pid_t pid = -1;
  {
    AsyncChild c(io.get_executor(), argv({"cat"}));
    pid = c.pid();
    EXPECT_EQ(write(io, c, "x"), AsyncChild::Write::written);
    EXPECT_EQ(read(io, c).text, "x");
  }
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pid); }));
}

// The loop goes away before the child ended: it is killed and reaped all the same.
TEST(AsyncChild, LoopDestroyedFirstLeavesNoChildBehind) {
  pid_t pid = -1;
  {
    asio::io_context io;
    AsyncChild c(io.get_executor(), sh("trap '' TERM; sleep 60"));
    pid = c.pid();
  }
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tavio::process
