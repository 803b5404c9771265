#include "service_ticker.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace agent {
namespace {

constexpr Duration kPeriod = 20 * kMillisecond;

void Sleep(Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d)); }

std::unique_ptr<Ticker> StartTicker(int stop_fd = -1) {
  Result<std::unique_ptr<Ticker>> ticker = Ticker::Start(kPeriod, stop_fd);
  EXPECT_TRUE(ticker.has_value());
  return ticker ? std::move(*ticker) : nullptr;
}

TEST(TickerTest, StampsLieOnTheGridAndAreNeverEarly) {
  const Instant before = Instant::Now();
  std::unique_ptr<Ticker> ticker = StartTicker();
  const Instant after = Instant::Now();
  ASSERT_NE(ticker, nullptr);

  std::optional<Instant> first = ticker->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->mono_ns, before.mono_ns + kPeriod);
  EXPECT_LE(first->mono_ns, after.mono_ns + kPeriod);
  const int64_t origin = first->mono_ns - kPeriod;
  for (int i = 0; i < 5; ++i) {
    std::optional<Instant> tick = ticker->Next();
    const Instant now = Instant::Now();
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ((tick->mono_ns - origin) % kPeriod, 0);
    EXPECT_LE(tick->mono_ns, now.mono_ns);
    EXPECT_LE(tick->wall_ns, now.wall_ns);
    // The wall reading is shifted back by exactly the tick's lateness, so the
    // two clocks keep their distance (up to the moments the clocks were read).
    EXPECT_NEAR(static_cast<double>(tick->wall_ns - tick->mono_ns), static_cast<double>(now.wall_ns - now.mono_ns),
                static_cast<double>(kPeriod));
  }
}

TEST(TickerTest, HoldsOneTickAcrossAStallAndLosesTheRest) {
  std::unique_ptr<Ticker> ticker = StartTicker();
  ASSERT_NE(ticker, nullptr);
  std::optional<Instant> first = ticker->Next();
  ASSERT_TRUE(first.has_value());
  const int64_t origin = first->mono_ns - kPeriod;

  Sleep(5 * kPeriod + kPeriod / 2);
  // The tick held is the first that fell during the stall, however late.
  std::optional<Instant> held = ticker->Next();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->mono_ns, origin + 2 * kPeriod);

  // The ones after it are gone: the next call waits for a grid point after now.
  const Instant before = Instant::Now();
  std::optional<Instant> next = ticker->Next();
  const Instant after = Instant::Now();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((next->mono_ns - origin) % kPeriod, 0);
  EXPECT_GE(next->mono_ns, origin + 7 * kPeriod);
  EXPECT_GT(next->mono_ns, before.mono_ns);
  EXPECT_LE(next->mono_ns, after.mono_ns);
}

TEST(TickerTest, StopEndsTheTicks) {
  std::unique_ptr<Ticker> ticker = StartTicker();
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->Next().has_value());
  Sleep(2 * kPeriod);  // a tick is pending
  ticker->Stop();
  EXPECT_FALSE(ticker->Next().has_value());
  EXPECT_FALSE(ticker->Next().has_value());
}

TEST(TickerTest, AReadableStopDescriptorEndsTheWait) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  std::unique_ptr<Ticker> ticker = StartTicker(read_end.get());
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->Next().has_value());

  ASSERT_EQ(write(write_end.get(), "x", 1), 1);
  EXPECT_FALSE(ticker->Next().has_value());
}

TEST(TickerTest, RefusesAPeriodThatIsNotPositive) { EXPECT_FALSE(Ticker::Start(0, -1).has_value()); }

}  // namespace
}  // namespace agent
