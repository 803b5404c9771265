/*
 * Reads the system clocks into Instants and formats Durations as hour-minute-second text.
 * FormatDuration writes its digits right to left into a fixed buffer. FormatFraction and FormatInt
 * each take the current write position and return the new start, so they can be chained.
 */
#include "clock.h"

#include <time.h>

namespace agent {
namespace {

int64_t ReadClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// Writes v / 10^prec into buf ending at w, dropping trailing zeros of the
// fraction; returns the new start. Shared by the sub-second and second forms.
std::size_t FormatFraction(char* buf, std::size_t w, uint64_t& v, int prec) {
  // Zeros are dropped until the first non-zero digit from the right, and v is divided by 10^prec
  // in place. For example, 1.5 s is v=1500000000 with prec 9: it writes ".5" and leaves v at 1 for
  // FormatInt.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  std::size_t w = sizeof buf;
  bool negative = d < 0;
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN, whose negation does not fit in
  // int64_t, gives 9223372036854775808.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);

  // Below a second one unit is chosen, and prec is the count of fraction digits that unit has. For
  // example, u=1500000 is at least kMillisecond, so prec is 6 and the text is "1.5ms".
  if (u < static_cast<uint64_t>(kSecond)) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      w -= 2;  // "µ" is two bytes in UTF-8
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    // From one second up, the nanoseconds become the seconds' fraction, followed by seconds modulo
    // 60, minutes modulo 60 and the remaining hours. Zero minutes are still written once hours are
    // present, as in 6h0m0s.
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  // The longest text, 25 bytes for INT64_MIN, fits in the 32-byte buffer.
  return std::string(buf + w, sizeof buf - w);
}

Instant Instant::Now() { return Instant{ReadClock(CLOCK_REALTIME), ReadClock(CLOCK_MONOTONIC)}; }

// mono_ns stays 0, so Since compares such instants by wall time.
Instant Instant::FromUnix(int64_t seconds) { return Instant{seconds * kSecond, 0}; }

// Division truncates toward zero, so the correction makes -1 ns give -1 rather than 0.
int64_t Instant::UnixSeconds() const {
  int64_t s = wall_ns / kSecond;
  if (wall_ns % kSecond < 0) --s;
  return s;
}

// A missing monotonic reading stays 0, so the result keeps comparing by wall time.
Instant Instant::Add(Duration d) const { return Instant{wall_ns + d, mono_ns == 0 ? 0 : mono_ns + d}; }

Duration Instant::Since(const Instant& earlier) const {
  // The monotonic reading is used only when both instants have one, which keeps intervals steady
  // when the wall clock is set.
  if (mono_ns != 0 && earlier.mono_ns != 0) return mono_ns - earlier.mono_ns;
  return wall_ns - earlier.wall_ns;
}

}  // namespace agent
