#pragma once
// Driving an event loop from a test: run one coroutine to its end, or run the loop until a
// condition holds. Both run the loop on the test's own thread, so work left pending on it (a
// child's end being watched, a timer) does not keep them from returning.
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <unistd.h>

#include "common/asio.hpp"

namespace tavio::testing {

// Runs `task` on `io` until it ends; its result, or its exception rethrown.
template <class T>
T run_coroutine(asio::io_context& io, asio::awaitable<T> task) {
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    while (!done) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) out.emplace(std::move(value));
      done = true;
    });
    while (!done) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

// Runs `io` until `done()` holds; false when it still does not after `bound`.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    if (io.run_one_for(std::chrono::milliseconds(10)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True once no process has the number `pid` (it ended and was reaped; a zombie still counts).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace tavio::testing
