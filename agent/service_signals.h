// The service's signal handling: the stop signals and the stray ones.
//
// The stop signals, SIGINT and SIGTERM: run() blocks them with
// BlockStopSignals before the first thread starts, so that every thread
// inherits the mask, none is ever interrupted by them, and a stop sent during
// start-up stays pending. OpenStopSignals gives a signalfd that is readable
// while one is pending. Nobody reads it: the StopWatch's thread only waits for
// it, and the pending signal keeps it readable until the process ends. That
// thread then makes its own descriptor readable, the one the ticker waits on,
// so the run loop ends at its next wait; when the loop is held up past the
// grace, the watching thread writes the last lines and ends the process.
//
// The stray signals would end the service though nobody asked it to stop;
// none of them means stop, so they are kept apart from the above. SIGPIPE
// (with SIGUSR1, SIGUSR2 and SIGALRM) is ignored outright: a write to a log
// reader or a server connection that went away then fails with EPIPE where it
// is made. SIGHUP is not simply ignored, because whoever sends it expects a
// reload and is told in the log that there is none: IgnoreStraySignals blocks
// it in the first thread, before the stop signals and before the
// configuration is read, and WatchHangups reads a signalfd of its own on a
// thread of its own.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>

#include "clock.h"
#include "error.h"
#include "fs.h"

namespace agent {

// Blocks SIGINT and SIGTERM in the calling thread. Called before any thread
// starts, so that every thread inherits the mask and a stop signal arriving
// during start-up stays pending for the stop descriptor. Returns the old mask.
sigset_t BlockStopSignals();

// A descriptor that becomes readable when SIGINT or SIGTERM is pending; the
// signals must be blocked already.
Result<std::unique_ptr<UniqueFd>> OpenStopSignals();

// The stop signals, watched on a thread of their own, so that a stop is acted
// on within a second even while the run loop is held up by a call that does
// not return (a file system that hangs in the kernel). The loop learns of the
// stop through fd(); when it has not finished within the grace period, the
// watching thread runs what the loop would have (the last log lines) and the
// process ends there.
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

// The stray signals: SIGHUP (a terminal closing, a reload habit), SIGPIPE (a
// log reader or a server connection that went away) and SIGUSR1, SIGUSR2 and
// SIGALRM, whose default is to end the process without a line.
inline constexpr char kHangupLine[] =
    "SIGHUP ignored: the configuration is read only at start; restart the service to apply a change";

// Ignores SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM, and blocks SIGHUP in the
// calling thread. Called before any thread starts, so that all inherit the
// mask and a SIGHUP waits for WatchHangups. A write to a closed pipe or
// socket then fails with EPIPE where it is made.
void IgnoreStraySignals();

// Logs kHangupLine for each SIGHUP, on a thread of its own.
Status WatchHangups();

}  // namespace agent
