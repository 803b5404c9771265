/*
 * Tests duration text across units, signs and the int64 extremes. It also checks that Instant
 * compares by the monotonic reading when both instants have one and by wall time otherwise.
 */
#include "clock.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(FormatDurationTest, HoursMinutesSeconds) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The extremes exercise the unsigned magnitude path: INT64_MIN's magnitude is one more than
  // INT64_MAX's, hence the endings ...808 and ...807.
  const Case cases[] = {
      {0, "0s"},
      {60 * kSecond, "1m0s"},
      {90 * kSecond, "1m30s"},
      {5 * kMinute, "5m0s"},
      {15 * kMinute, "15m0s"},
      {6 * kHour, "6h0m0s"},
      {kHour + kSecond, "1h0m1s"},
      {1500 * kMillisecond, "1.5s"},
      {kMinute + 250 * kMillisecond, "1m0.25s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {2 * kMicrosecond, "2\xc2\xb5s"},
      {7, "7ns"},
      {-90 * kSecond, "-1m30s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(InstantTest, MonotonicReadingDecidesIntervals) {
  // b's wall time is earlier but its monotonic time is later, so Since and NotBefore must follow
  // the monotonic reading.
  Instant a{1'000 * kSecond, 5 * kSecond};
  Instant b{900 * kSecond, 7 * kSecond};  // the wall clock was set back meanwhile
  EXPECT_EQ(b.Since(a), 2 * kSecond);
  EXPECT_TRUE(b.NotBefore(a));
  EXPECT_TRUE(a.NotBefore(a));
  EXPECT_FALSE(a.NotBefore(b));
  EXPECT_EQ(a.Add(kSecond).Since(a), kSecond);

  // Without monotonic readings the wall clock is compared.
  EXPECT_EQ(Instant::FromUnix(150).Since(Instant::FromUnix(120)), 30 * kSecond);
}

// The live clock checks only that the wall reading is recent and that a monotonic reading exists.
TEST(InstantTest, UnixSecondsRoundTowardThePast) {
  EXPECT_EQ((Instant{1'700'000'000 * kSecond + 999'999'999, 0}).UnixSeconds(), 1'700'000'000);
  EXPECT_EQ((Instant{-1, 0}).UnixSeconds(), -1);
  Instant now = Instant::Now();
  EXPECT_GT(now.UnixSeconds(), 1'600'000'000);
  EXPECT_NE(now.mono_ns, 0);
}

}  // namespace
}  // namespace agent
