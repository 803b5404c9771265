// The sample ticker: ticks on a fixed monotonic grid (start plus whole
// periods), each stamped with its scheduled time, at most one pending; ticks
// that fall while one is pending are lost, never queued. It waits together
// with a stop descriptor (service_signals.h), so one wait serves both.
#pragma once

#include <memory>
#include <optional>

#include "clock.h"
#include "error.h"
#include "fs.h"

namespace agent {

// Where the run loop takes its ticks from; tests provide scripted ones.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // Blocks until the next tick and returns its time; nothing once told to stop.
  virtual std::optional<Instant> Next() = 0;
};

class Ticker : public TickSource {
 public:
  // Starts a ticker whose first tick falls one period from now. Next returns
  // nothing once stop_fd is readable (-1: no stop descriptor).
  static Result<std::unique_ptr<Ticker>> Start(Duration period, int stop_fd);

  // The pending tick, stamped with its grid time: mono_ns exactly on the grid,
  // wall_ns the wall clock shifted back by the tick's lateness. When the
  // caller is late this is the first tick that fell after the previous call;
  // the ones after it are lost and the next call waits for the next grid point.
  std::optional<Instant> Next() override;
  // No tick after this; Next returns nothing.
  void Stop();

 private:
  Ticker(std::unique_ptr<UniqueFd> timer, int64_t start_mono, Duration period, int stop_fd);

  std::unique_ptr<UniqueFd> timer_;
  const int64_t startMono_;  // ns on CLOCK_MONOTONIC; tick k falls at startMono_ + k * period_
  const Duration period_;
  const int stopFd_;
  uint64_t fallen_ = 0;  // ticks that fell up to the last read of the timer
  bool stopped_ = false;
};

}  // namespace agent
