#include "service_ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace agent {
namespace {

timespec ToTimespec(int64_t ns) { return timespec{static_cast<time_t>(ns / kSecond), static_cast<long>(ns % kSecond)}; }

}  // namespace

Ticker::Ticker(std::unique_ptr<UniqueFd> timer, int64_t start_mono, Duration period, int stop_fd)
    : timer_(std::move(timer)), startMono_(start_mono), period_(period), stopFd_(stop_fd) {}

Result<std::unique_ptr<Ticker>> Ticker::Start(Duration period, int stop_fd) {
  if (period <= 0) return Fail(Invalid("ticker period must be positive"));
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError(errno, "timerfd_create"));
  auto timer = std::make_unique<UniqueFd>(fd);
  const int64_t start = Instant::Now().mono_ns;
  // An absolute first expiry plus a fixed interval keeps the ticks on the grid
  // however late they are read.
  itimerspec spec{ToTimespec(period), ToTimespec(start + period)};
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return Fail(ErrnoError(errno, "timerfd_settime"));
  return std::unique_ptr<Ticker>(new Ticker(std::move(timer), start, period, stop_fd));
}

std::optional<Instant> Ticker::Next() {
  while (!stopped_) {
    pollfd fds[2] = {{timer_->get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int rc = poll(fds, stopFd_ >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (stopFd_ >= 0 && fds[1].revents != 0) return std::nullopt;
    uint64_t expirations = 0;
    if (read(timer_->get(), &expirations, sizeof expirations) != sizeof expirations || expirations == 0) continue;
    // The first tick that fell since the last read is the one held; the rest
    // were lost while it waited.
    const int64_t scheduled = startMono_ + static_cast<int64_t>(fallen_ + 1) * period_;
    fallen_ += expirations;
    const Instant now = Instant::Now();
    return Instant{now.wall_ns - (now.mono_ns - scheduled), scheduled};
  }
  return std::nullopt;
}

void Ticker::Stop() {
  stopped_ = true;
  itimerspec off{};
  timerfd_settime(timer_->get(), 0, &off, nullptr);
}

}  // namespace agent
