#include "common/blocking.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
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

}  // namespace
}  // namespace tavio
