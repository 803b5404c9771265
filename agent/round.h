// Rounding of reported figures: every percentage to one decimal, the minute's
// load to two. The inputs are never negative, so adding one half and cutting
// toward zero rounds half up. A value too large to hold a fraction at all (a
// nonsense counter such as a load of 1e21) is returned as it is: the integer
// step would overflow there, and there is nothing left to round.
#pragma once

#include <cmath>
#include <cstdint>

namespace agent {

// Doubles from 2^53 on are whole numbers.
inline constexpr double kWholeFrom = 9007199254740992.0;

inline double roundTo(double x, double scale) {
  if (!(std::fabs(x) * scale < kWholeFrom)) return x;  // huge, infinite or not a number
  return static_cast<double>(static_cast<int64_t>(x * scale + 0.5)) / scale;
}

inline double round1(double x) { return roundTo(x, 10); }
inline double round2(double x) { return roundTo(x, 100); }

}  // namespace agent
