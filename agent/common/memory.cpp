#include "common/memory.hpp"

#include <atomic>
#include <malloc.h>

#include "common/blocking.hpp"

namespace tavio {
namespace {

// 0: idle; 1: a release runs; 2: a release runs and another was asked for meanwhile.
std::atomic<int> state{0};
std::atomic<unsigned long> releases{0};

void release_loop() {
  for (;;) {
    ::malloc_trim(0);
    releases.fetch_add(1, std::memory_order_relaxed);
    int expected = 1;
    if (state.compare_exchange_strong(expected, 0)) return;
    state.store(1);  // it was 2: once more
  }
}

}  // namespace

void release_free_memory() {
  int s = state.load();
  for (;;) {
    if (s == 2) return;
    if (state.compare_exchange_weak(s, s + 1)) break;
  }
  if (s == 0) asio::post(blocking_pool(), release_loop);
}

unsigned long memory_releases() { return releases.load(std::memory_order_relaxed); }

}  // namespace tavio
