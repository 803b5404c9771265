// The stop signals, watched on a thread of their own, so that a stop is acted
// on within a second even while the run loop is held up by a call that does
// not return (a file system that hangs in the kernel). The loop learns of the
// stop through fd(); when it has not finished within the grace period, the
// watching thread runs what the loop would have (the last log lines) and the
// process ends there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "clock.h"
#include "error.h"
#include "fs.h"

namespace agent {

inline constexpr Duration kStopGrace = kSecond;

class StopWatch {
 public:
  // Watches source (a stop-signal descriptor; readable means stop) without
  // reading it; overdue runs on the watching thread when the grace passed
  // after a stop and Finished was not called.
  static Result<std::unique_ptr<StopWatch>> Start(int source, Duration grace, std::function<void()> overdue);

  // Readable once a stop arrived, for the ticker to wait on.
  int fd() const;

  // The loop has ended: true when it did so in time and overdue will not run,
  // false when overdue runs or ran instead.
  bool Finished();

  struct Shared;  // with the watching thread, which may outlive this object

 private:
  explicit StopWatch(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace agent
