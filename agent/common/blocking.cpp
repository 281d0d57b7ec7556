/*
 * Keeps one mutex-guarded count of running work beside a four-thread pool, so a caller can wait
 * for the count to reach zero.
 */
#include "common/blocking.hpp"

#include <condition_variable>

namespace tavio {
namespace {

std::mutex work_mutex;
std::condition_variable work_idle;
std::size_t work_running = 0;

}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

namespace detail {

void work_started() {
  std::lock_guard lock(work_mutex);
  ++work_running;
}

void work_ended() {
  std::lock_guard lock(work_mutex);
  if (--work_running == 0) work_idle.notify_all();
}

}  // namespace detail

bool wait_blocking_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(work_mutex);
  // The predicate is checked first and again at the limit, so idle returns true immediately.
  return work_idle.wait_for(lock, limit, [] { return work_running == 0; });
}

}  // namespace tavio
