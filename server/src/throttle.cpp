/*
 * Keeps a failure count and the time of the last failure per key, and works out the remaining lock
 * from those two on request, so no timer is needed. Callers ask wait_ms first and record the
 * outcome only of attempts they really checked, since each recorded failure restarts the lock.
 */
#include "throttle.hpp"

#include <algorithm>

namespace tavio::service {

// At least one entry, or the loop in prune would go on to erase from an empty map.
Throttle::Throttle(ThrottlePolicy policy, std::size_t max_entries)
    : policy_(policy), max_entries_(std::max<std::size_t>(max_entries, 1)) {}

// With the default policy 4 failures give 0, 5 give 1000, 6 give 2000, and 15 reach 1,024,000, cut
// to 900,000. Doubling stops at the maximum, so a large count does not overflow.
std::int64_t Throttle::delay_after(int failures) const {
  if (failures < policy_.free_failures) return 0;
  std::int64_t delay = policy_.base_delay_ms;
  for (int i = policy_.free_failures; i < failures && delay < policy_.max_delay_ms; ++i) delay *= 2;
  return std::min(delay, policy_.max_delay_ms);
}

const Throttle::Entry* Throttle::live(const std::string& key, std::int64_t now) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (now - it->second.last_failure >= policy_.forget_after_ms) return nullptr;
  return &it->second;
}

std::int64_t Throttle::wait_ms(const std::string& key, std::int64_t now) const {
  const Entry* e = live(key, now);
  if (e == nullptr) return 0;
  const std::int64_t until = e->last_failure + delay_after(e->failures);
  return until > now ? until - now : 0;
}

int Throttle::failures(const std::string& key, std::int64_t now) const {
  const Entry* e = live(key, now);
  return e == nullptr ? 0 : e->failures;
}

void Throttle::record_failure(const std::string& key, std::int64_t now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Pruning before the insert keeps the new key from being chosen as the oldest.
    if (entries_.size() >= max_entries_) prune(now);
    it = entries_.emplace(key, Entry{}).first;
  } else if (now - it->second.last_failure >= policy_.forget_after_ms) {
    it->second.failures = 0;
  }
  it->second.failures += 1;
  it->second.last_failure = now;
}

void Throttle::record_success(const std::string& key) { entries_.erase(key); }

// Drops forgotten entries; when the table is still full, drops the ones idle the longest
// (keys are chosen by whoever signs in, so the table must not grow without bound).
void Throttle::prune(std::int64_t now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_failure >= policy_.forget_after_ms; });
  while (entries_.size() >= max_entries_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_failure < oldest->second.last_failure) oldest = it;
    }
    entries_.erase(oldest);
  }
}

}  // namespace tavio::service
