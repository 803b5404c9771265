#include "service_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "service_ticker.h"
#include "test_support.h"

namespace agent {
namespace {

// A pipe stands in for the stop signals: readable means stop.
struct Source {
  Source() { EXPECT_EQ(pipe(fds), 0); }
  ~Source() {
    close(fds[0]);
    close(fds[1]);
  }
  void Stop() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

bool Readable(int fd) {
  uint64_t n = 0;
  return read(fd, &n, sizeof n) == sizeof n;
}

TEST(StopWatchTest, LoopThatEndsInTimeLogsItself) {
  Source source;
  auto overdue = std::make_shared<std::atomic<int>>(0);
  auto watch = StopWatch::Start(source.fds[0], 200 * kMillisecond, [overdue] { ++*overdue; });
  ASSERT_TRUE(watch);
  EXPECT_FALSE(Readable((*watch)->fd()));
  source.Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return Readable((*watch)->fd()); }, 5));
  EXPECT_TRUE((*watch)->Finished());
  usleep(400'000);
  EXPECT_EQ(overdue->load(), 0);
}

TEST(StopWatchTest, LoopHeldUpPastTheGraceIsOverdue) {
  Source source;
  auto overdue = std::make_shared<std::atomic<int>>(0);
  auto watch = StopWatch::Start(source.fds[0], 100 * kMillisecond, [overdue] { ++*overdue; });
  ASSERT_TRUE(watch);
  source.Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return overdue->load() == 1; }, 5));
  // The loop comes back too late: the watching thread has ended the run.
  EXPECT_FALSE((*watch)->Finished());
}

// The ticker stands for the run loop, which waits on the stop descriptor.
TEST(StopSignalsTest, AStopSignalSentBeforeTheWaitEndsTheFirstWait) {
  const sigset_t old = BlockStopSignals();
  Result<std::unique_ptr<UniqueFd>> signals = OpenStopSignals();
  ASSERT_TRUE(signals.has_value());
  ASSERT_EQ(raise(SIGTERM), 0);  // stays pending: blocked in this thread

  Result<std::unique_ptr<Ticker>> ticker = Ticker::Start(20 * kMillisecond, (*signals)->get());
  ASSERT_TRUE(ticker.has_value());
  EXPECT_FALSE((*ticker)->Next().has_value());

  // Take the signal before unblocking it, or it would end the test program.
  signalfd_siginfo info{};
  ASSERT_EQ(read((*signals)->get(), &info, sizeof info), static_cast<ssize_t>(sizeof info));
  EXPECT_EQ(info.ssi_signo, static_cast<uint32_t>(SIGTERM));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace agent
