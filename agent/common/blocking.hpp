#pragma once
// Runs blocking work (files, processes, tree walks) on a worker pool and resumes the
// awaiting coroutine on its own executor, so the event loop keeps serving meanwhile.
#include "common/asio.hpp"
#include "common/cancel.hpp"
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavio {

// The process-wide worker pool for blocking calls.
asio::thread_pool& blocking_pool();

// Waits until no work started through run_on, run_blocking or run_apart is still running, or
// `limit` has passed; false when work remains. Work that ends reports to its event loop, so
// whoever destroys an event loop calls this first (after stopping it).
bool wait_blocking_idle(std::chrono::milliseconds limit);

namespace detail {

// Counts the work under way for wait_blocking_idle.
void work_started();
void work_ended();

// A stop abandons the wait for pool work through this.
struct Abandonable {
  virtual ~Abandonable() = default;
  virtual void abandon() = 0;
};

// Hands the outcome of one piece of pool work to its awaiting coroutine exactly once: the
// work's own result, or, when a stop comes first, Cancelled. Owned by the work; the waiter
// only keeps a weak reference, so work dropped with its pool takes the waiting coroutine along.
template <class Result, class Handler>
class PoolHandOff final : public Abandonable {
 public:
  explicit PoolHandOff(Handler h) : handler_(std::move(h)) {}

  // The work's outcome; dropped when the waiter was already told it was abandoned.
  void finish(std::exception_ptr error, std::optional<Result> value) { deliver(error, std::move(value)); }
  // The waiter stops waiting; the work's result will be discarded when it arrives.
  void abandon() override { deliver(std::make_exception_ptr(Cancelled{}), std::nullopt); }
  // True once the waiter has gone: work not yet begun is skipped.
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return !handler_.has_value();
  }

 private:
  void deliver(std::exception_ptr error, std::optional<Result> value) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto ex = asio::get_associated_executor(*h);
    asio::post(ex, [h = std::move(*h), error, value = std::move(value)]() mutable {
      std::move(h)(error, std::move(value));
    });
  }

  std::mutex mutex_;
  std::optional<Handler> handler_;
};

// What a waiting coroutine shares with its stop callback.
struct PoolWait {
  std::mutex mutex;
  std::weak_ptr<Abandonable> hand_off;
  bool stopped = false;

  void stop() {
    std::shared_ptr<Abandonable> h;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      h = hand_off.lock();
    }
    if (h) h->abandon();
  }
  // Registers the hand-off; false when a stop came first (it is then abandoned at once).
  void attach(const std::shared_ptr<Abandonable>& h) {
    {
      std::lock_guard lock(mutex);
      hand_off = h;
      if (!stopped) return;
    }
    h->abandon();
  }
};

}  // namespace detail

namespace detail {

// Starts `fn` through `launch` (which runs the task it is given on some other thread); the
// result comes back as described for run_on.
template <class F, class Launch>
asio::awaitable<std::invoke_result_t<F&>> run_via(Launch launch, F fn, std::stop_token stop) {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, bool, R>;
  throw_if_stopped(stop);

  PoolWait wait;
  std::stop_callback on_stop(stop, [&wait] { wait.stop(); });
  auto initiate = [&launch, &wait, fn = std::move(fn)](auto handler) mutable {
    auto state = std::make_shared<PoolHandOff<Result, decltype(handler)>>(std::move(handler));
    wait.attach(state);
    work_started();
    launch([fn = std::move(fn), state]() mutable {
      struct Ended {
        ~Ended() { work_ended(); }
      } ended;
      if (state->abandoned()) return;
      std::exception_ptr error;
      std::optional<Result> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace(true);
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      state->finish(error, std::move(value));
    });
  };
  std::optional<Result> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiate), asio::use_awaitable);
  throw_if_stopped(stop);  // a result that arrived together with the stop is discarded too
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Runs `task` on a new thread of its own, which ends with it; on the worker pool when no
// thread can be made.
template <class Task>
void launch_thread(Task task) {
  auto shared = std::make_shared<Task>(std::move(task));
  try {
    std::thread([shared] { (*shared)(); }).detach();
  } catch (const std::system_error&) {
    asio::post(blocking_pool(), [shared] { (*shared)(); });
  }
}

}  // namespace detail

// Runs `fn` on `pool`; the result (or the exception it threw) comes back to the awaiting
// coroutine. When `stop` is requested before the result is back, the coroutine resumes at once
// with Cancelled: work not yet begun never runs, and the result of work under way is discarded
// when it arrives (the work itself must watch the token to end early). A result that arrives
// after a stop was requested is discarded in the same way.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(asio::thread_pool& pool, F fn, std::stop_token stop = {}) {
  auto launch = [&pool](auto task) { asio::post(pool, std::move(task)); };
  return detail::run_via(std::move(launch), std::move(fn), std::move(stop));
}

// `fn` on a thread of its own, as run_on otherwise. For work that waits long on something
// outside (a program, the user's command line): any number of them leaves the worker pool free
// for the quick work of every connection.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_apart(F fn, std::stop_token stop = {}) {
  auto launch = [](auto task) { detail::launch_thread(std::move(task)); };
  return detail::run_via(std::move(launch), std::move(fn), std::move(stop));
}

// `fn` on the process-wide worker pool.
//
// Bind a lambda that captures anything with a destructor to a local first and move it in
// (`auto job = [...] {...}; co_await run_blocking(std::move(job), stop);`): GCC 12 can destroy
// a temporary in a co_await operand twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn, std::stop_token stop = {}) {
  return run_on(blocking_pool(), std::move(fn), std::move(stop));
}

}  // namespace tavio
