// Time: durations as signed nanosecond counts, their text form ("1m30s"), and
// instants that carry both a wall-clock and a monotonic reading. Intervals and
// deadlines use the monotonic reading; reports use whole Unix seconds.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

using Duration = int64_t;  // nanoseconds

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// Hours, minutes and seconds with unit letters, leading zero units left out and
// seconds always shown: 1m0s, 1m30s, 6h0m0s, 1.5s; below a second 500ms, 2µs, 0s.
std::string FormatDuration(Duration d);

struct Instant {
  int64_t wall_ns = 0;  // since the Unix epoch
  int64_t mono_ns = 0;  // CLOCK_MONOTONIC; 0 when the instant has no monotonic reading

  static Instant Now();
  // An instant with only a wall-clock reading, at whole Unix seconds.
  static Instant FromUnix(int64_t seconds);

  int64_t UnixSeconds() const;  // whole seconds, rounded toward the past
  Instant Add(Duration d) const;
  // this minus earlier, on the monotonic clock when both instants carry it.
  Duration Since(const Instant& earlier) const;
  // Whether this instant is not before the other (a deadline is "due").
  bool NotBefore(const Instant& other) const { return Since(other) >= 0; }
};

}  // namespace agent
