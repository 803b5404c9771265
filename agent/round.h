// Rounding of reported figures: every percentage to one decimal, the minute's
// load to two. The inputs are never negative, so adding one half and cutting
// toward zero rounds half up.
#pragma once

#include <cstdint>

namespace agent {

inline double round1(double x) { return static_cast<double>(static_cast<int64_t>(x * 10 + 0.5)) / 10; }
inline double round2(double x) { return static_cast<double>(static_cast<int64_t>(x * 100 + 0.5)) / 100; }

}  // namespace agent
