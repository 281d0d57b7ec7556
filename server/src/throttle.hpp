#pragma once
// Slows repeated failed sign-ins for one key (an account or a client address). The first
// `free_failures` failures cost nothing; every further failure locks the key for a delay that
// doubles each time (base, 2*base, 4*base, ... up to max). A locked key's attempts are refused
// without being checked and do not count. A key's failures are forgotten after a quiet period
// and on a successful sign-in. Times are milliseconds of the caller's clock. Not thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tavio::service {

struct ThrottlePolicy {
  int free_failures = 5;
  std::int64_t base_delay_ms = 1000;
  std::int64_t max_delay_ms = 15 * 60 * 1000;
  std::int64_t forget_after_ms = 60 * 60 * 1000;
};

class Throttle {
 public:
  explicit Throttle(ThrottlePolicy policy, std::size_t max_entries = 10000);

  // Milliseconds left before `key` may try again (0: it may try now).
  std::int64_t wait_ms(const std::string& key, std::int64_t now) const;

  void record_failure(const std::string& key, std::int64_t now);
  void record_success(const std::string& key);

  // Failures currently counted against `key`.
  int failures(const std::string& key, std::int64_t now) const;

  // The lock that follows the given number of counted failures.
  std::int64_t delay_after(int failures) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int failures = 0;
    std::int64_t last_failure = 0;
  };
  const Entry* live(const std::string& key, std::int64_t now) const;
  void prune(std::int64_t now);

  ThrottlePolicy policy_;
  std::size_t max_entries_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavio::service
