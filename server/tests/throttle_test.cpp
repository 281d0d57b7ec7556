/*
 * Checks the failure throttle with hand-written times instead of a real clock, so each boundary
 * can be hit to the millisecond. The tests cover the delay curve, the lock as failures build up,
 * the two ways a count is forgotten, and the limit on remembered keys.
 */
#include "throttle.hpp"

#include <gtest/gtest.h>

namespace tavio::service {
namespace {

constexpr ThrottlePolicy POLICY{3, 1000, 8000, 60000};

TEST(Throttle, DelayDoublesAfterTheFreeFailuresUpToTheCap) {
  const Throttle t(POLICY);
  // The third failure costs 1000 and the sixth 1000 * 2^3 = 8000; the seventh would be 16000 but
  // stays at the cap.
  const std::pair<int, std::int64_t> table[] = {{0, 0},    {1, 0},    {2, 0},    {3, 1000},
                                                {4, 2000}, {5, 4000}, {6, 8000}, {7, 8000}, {40, 8000}};
  for (auto [failures, delay] : table) EXPECT_EQ(t.delay_after(failures), delay) << failures;
}

TEST(Throttle, LocksAfterFreeFailuresAndCountsOnlyCheckedAttempts) {
  Throttle t(POLICY);
  std::int64_t now = 100000;
  for (int i = 0; i < 2; ++i) {
    t.record_failure("a", now);
    EXPECT_EQ(t.wait_ms("a", now), 0) << i;
  }
  t.record_failure("a", now);  // third failure: first lock
  EXPECT_EQ(t.wait_ms("a", now), 1000);
  // The lock runs from the failure at 100000 to 101000, so 600 remain at 100400.
  EXPECT_EQ(t.wait_ms("a", now + 400), 600);
  EXPECT_EQ(t.wait_ms("a", now + 1000), 0);
  // Neither asking for the wait nor sitting it out changes the count.
  EXPECT_EQ(t.failures("a", now + 1000), 3);

  now += 1000;
  t.record_failure("a", now);
  EXPECT_EQ(t.wait_ms("a", now), 2000);
  EXPECT_EQ(t.wait_ms("b", now), 0) << "keys are independent";
}

TEST(Throttle, SuccessAndQuietPeriodForgetFailures) {
  Throttle t(POLICY);
  for (int i = 0; i < 4; ++i) t.record_failure("a", 0);
  EXPECT_GT(t.wait_ms("a", 0), 0);
  t.record_success("a");
  EXPECT_EQ(t.wait_ms("a", 0), 0);
  EXPECT_EQ(t.failures("a", 0), 0);

  for (int i = 0; i < 4; ++i) t.record_failure("b", 0);
  EXPECT_EQ(t.failures("b", 59999), 4);
  EXPECT_EQ(t.failures("b", 60000), 0);
  t.record_failure("b", 60000);
  EXPECT_EQ(t.failures("b", 60000), 1) << "a failure after the quiet period starts a new count";
  EXPECT_EQ(t.wait_ms("b", 60000), 0);
}

TEST(Throttle, TableStaysBounded) {
  Throttle t(POLICY, 3);
  // Times 0 to 9 lie far inside the quiet period, so only the size limit can drop k0.
  for (int i = 0; i < 10; ++i) t.record_failure("k" + std::to_string(i), i);
  EXPECT_LE(t.size(), 3u);
  EXPECT_EQ(t.failures("k9", 9), 1) << "the newest key is kept";
  EXPECT_EQ(t.failures("k0", 9), 0) << "the oldest key was dropped";
}

}  // namespace
}  // namespace tavio::service
