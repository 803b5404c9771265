#include "disk_guard.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::StderrCapture;

using ::agent::testing::ErrorText;

// A statfs that hangs, for as long as the test says, on the points it names.
struct FakeStatfs {
  std::mutex mu;
  std::condition_variable released_cv;
  bool hanging = false;
  std::atomic<int> calls{0};

  StatDiskFn Fn(std::string hung_point) {
    return [this, hung_point](const std::string& point) -> Result<DiskStat> {
      calls++;
      if (point == hung_point) {
        std::unique_lock<std::mutex> lock(mu);
        released_cv.wait(lock, [&] { return !hanging; });
      }
      DiskStat st;
      st.total = 100;
      return st;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hanging = false;
    released_cv.notify_all();
  }
};

TEST(StatfsGuardTest, HungMountIsLeftOutWithoutPilingUpCalls) {
  // Shared with the threads, which may outlive the test's stack frame.
  auto fs = std::make_shared<FakeStatfs>();
  fs->hanging = true;
  StatfsGuard guard(100 * kMillisecond, fs->Fn("/mnt/nfs"));

  StderrCapture captured;
  EXPECT_EQ(guard.Stat("/").value().total, 100u);
  EXPECT_THAT(guard.Stat("/mnt/nfs"), ErrorText("statfs /mnt/nfs: no answer within 100ms"));
  // Asked again while the first call is out: no second call, no second line.
  for (int sample = 0; sample < 3; sample++) {
    EXPECT_THAT(guard.Stat("/mnt/nfs"), ErrorText("statfs /mnt/nfs: still hung"));
  }
  EXPECT_EQ(fs->calls.load(), 2);
  EXPECT_EQ(guard.hung(), 1u);
  EXPECT_EQ(guard.Stat("/").value().total, 100u);  // the others go on

  fs->Release();
  ASSERT_TRUE(testing::WaitFor([&] { return guard.Stat("/mnt/nfs").has_value(); }, 5));
  EXPECT_EQ(guard.hung(), 0u);
  EXPECT_EQ(captured.Text(),
            "disk /mnt/nfs did not answer within 100ms: left out of the disks until it does\n"
            "disk /mnt/nfs answers again\n");
}

TEST(StatfsGuardTest, HungCallOutlivesTheGuard) {
  auto fs = std::make_shared<FakeStatfs>();
  fs->hanging = true;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    StatDiskFn hung = fs->Fn("/mnt/nfs");
    StatfsGuard guard(50 * kMillisecond, [hung, ended](const std::string& point) {
      Result<DiskStat> result = hung(point);
      if (point == "/mnt/nfs") *ended = true;
      return result;
    });
    StderrCapture captured;
    EXPECT_EQ(guard.Stat("/").value().total, 100u);
    EXPECT_FALSE(guard.Stat("/mnt/nfs").has_value());
    (void)captured.Text();
  }
  // The guard went without waiting for its hung call, which ends by itself
  // once released.
  fs->Release();
  EXPECT_TRUE(testing::WaitFor([&] { return ended->load(); }, 5));
  EXPECT_EQ(fs->calls.load(), 2);
}

TEST(StatfsGuardTest, FailuresPassThrough) {
  StatfsGuard guard(kSecond, [](const std::string& point) -> Result<DiskStat> {
    return Fail(Error(ErrorKind::kNotFound, "statfs " + point + ": no such file or directory"));
  });
  EXPECT_THAT(guard.Stat("/gone"), ErrorText("statfs /gone: no such file or directory"));
  EXPECT_EQ(guard.hung(), 0u);
}

}  // namespace
}  // namespace agent
