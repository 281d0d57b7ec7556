#include "common/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace tavio {
namespace {

TEST(Blocking, RunsOffLoopAndResumesOnLoopThread) {
  asio::io_context io;
  std::thread::id loop_id, work_id, resumed_id;
  int value = 0;
  bool caught = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    loop_id = std::this_thread::get_id();
    value = co_await run_blocking([&] { work_id = std::this_thread::get_id(); return 42; });
    resumed_id = std::this_thread::get_id();
    co_await run_blocking([] {});
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(work_id, loop_id);
  EXPECT_EQ(resumed_id, loop_id);
  EXPECT_TRUE(caught);
}

// A stop resumes the waiter at once with Cancelled: work under way is left to finish and its
// result is dropped; work that has not begun never runs; a stop before the call runs nothing.
TEST(Blocking, StopAbandonsTheWait) {
  asio::thread_pool pool(1);
  asio::io_context io;
  std::promise<void> release_running, release_blocker;
  std::shared_future<void> running_may_end = release_running.get_future().share();
  std::shared_future<void> blocker_may_end = release_blocker.get_future().share();
  std::atomic<bool> running_started{false}, running_ended{false}, queued_ran{false}, late_ran{false};
  bool running_cancelled_while_busy = false, queued_cancelled = false, late_cancelled = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Work under way.
    std::stop_source stop;
    asio::post(io, [&] {
      // Stops once the work has begun; it is still blocked when the waiter resumes.
      while (!running_started) std::this_thread::yield();
      stop.request_stop();
    });
    try {
      co_await run_on(pool, [&] {
        running_started = true;
        running_may_end.wait();
        running_ended = true;
        return 1;
      }, stop.get_token());
    } catch (const Cancelled&) {
      running_cancelled_while_busy = !running_ended;
    }
    release_running.set_value();
  }, asio::detached);
  io.run();
  pool.join();
  EXPECT_TRUE(running_cancelled_while_busy);
  EXPECT_TRUE(running_ended);

  asio::thread_pool busy(1);
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The only worker is taken, so the stopped work waits in the queue and must never run.
    asio::post(busy, [&] { blocker_may_end.wait(); });
    std::stop_source stop;
    asio::post(io, [&] { stop.request_stop(); });
    try {
      co_await run_on(busy, [&] { queued_ran = true; }, stop.get_token());
    } catch (const Cancelled&) {
      queued_cancelled = true;
    }
    release_blocker.set_value();

    std::stop_source already;
    already.request_stop();
    try {
      co_await run_on(busy, [&] { late_ran = true; }, already.get_token());
    } catch (const Cancelled&) {
      late_cancelled = true;
    }
  }, asio::detached);
  io.run();
  busy.join();
  EXPECT_TRUE(queued_cancelled);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(late_cancelled);
  EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace tavio
