#include "common/memory.hpp"

#include <chrono>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavio {
namespace {

// Every thread allocates from the one arena (see the agent's main), and a release holds its lock
// while it walks the free memory: releases are spaced out so that a client asking for many small
// things in a row does not make every allocation of the agent wait behind them.
constexpr auto RELEASE_SPACING = std::chrono::seconds(1);

// A thread of its own that releases when asked, at most once per RELEASE_SPACING; a request made
// during the spacing is served at its end.
class Releaser {
 public:
  Releaser() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void request() {
    {
      std::lock_guard lock(mutex_);
      if (requested_) return;
      requested_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    auto last = std::chrono::steady_clock::now() - RELEASE_SPACING;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!wake_.wait(lock, stop, [this] { return requested_; })) return;
      // Spaced from the last release; only a stop ends the wait early.
      wake_.wait_until(lock, stop, last + RELEASE_SPACING, [] { return false; });
      if (stop.stop_requested()) return;
      requested_ = false;
      lock.unlock();
      ::malloc_trim(0);
      last = std::chrono::steady_clock::now();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool requested_ = false;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace

void release_free_memory() {
  static Releaser releaser;
  releaser.request();
}

}  // namespace tavio
