#pragma once
// Runs blocking work (files, processes, tree walks) on a worker pool and resumes the
// awaiting coroutine on its own executor, so the event loop keeps serving meanwhile.
#include "common/asio.hpp"
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavio {

// The process-wide worker pool for blocking calls.
asio::thread_pool& blocking_pool();

// Runs `fn` on `pool`; the result (or the exception it threw) comes back to the awaiting coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto initiate = [&pool, fn = std::move(fn)](auto handler) mutable {
    asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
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
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  std::optional<Result> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// `fn` on the process-wide worker pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_on(blocking_pool(), std::move(fn));
}

}  // namespace tavio
