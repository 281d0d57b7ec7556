#pragma once
// Inside the MCP module only: one exchange with a server at a time. A lock for coroutines on
// one single-threaded event loop: waiters queue in order, and a stop ends a wait at once.
#include <deque>
#include <memory>
#include <stop_token>

#include "common/asio.hpp"
#include "common/cancel.hpp"

namespace tavio::mcp {

class ExchangeLock : public std::enable_shared_from_this<ExchangeLock> {
 public:
  // Releases the lock when it goes (handing it to the next waiter).
  class Guard {
   public:
    explicit Guard(std::shared_ptr<ExchangeLock> lock) : lock_(std::move(lock)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    std::shared_ptr<ExchangeLock> lock_;
  };

  // Waits for the lock; throws Cancelled when a stop is requested first.
  asio::awaitable<Guard> acquire(std::stop_token stop) {
    const std::shared_ptr<ExchangeLock> self = shared_from_this();
    throw_if_stopped(stop);
    if (!held_) {
      held_ = true;
      co_return Guard(self);
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    waiters_.push_back(waiter);
    {
      const std::stop_callback on_stop(stop, [waiter, ex] {
        asio::post(ex, [waiter] { waiter->timer.cancel(); });
      });
      boost::system::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (waiter->granted) {
      Guard guard(self);
      throw_if_stopped(stop);  // stopped as the lock came: the guard hands it on
      co_return guard;
    }
    waiter->gone = true;
    throw Cancelled{};
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
    bool gone = false;  // stopped before the lock came: skipped
  };

  void release() {
    while (!waiters_.empty()) {
      const std::shared_ptr<Waiter> next = waiters_.front();
      waiters_.pop_front();
      if (next->gone) continue;
      next->granted = true;
      next->timer.cancel();
      return;  // still held, now by `next`
    }
    held_ = false;
  }

  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tavio::mcp
