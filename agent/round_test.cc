#include "round.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(RoundTest, HalfUpToOneOrTwoDecimals) {
  struct Case {
    double x, one, two;
  };
  const Case cases[] = {
      {0, 0, 0},           {12.34, 12.3, 12.34}, {12.35, 12.4, 12.35}, {12.349, 12.3, 12.35},
      {99.96, 100, 99.96}, {0.005, 0, 0.01},     {100, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_DOUBLE_EQ(round1(c.x), c.one);
    EXPECT_DOUBLE_EQ(round2(c.x), c.two);
  }
}

TEST(RoundTest, ValuesTooLargeForAFractionStayAsTheyAre) {
  // The integer step would overflow here; a non-negative value never turns negative.
  const double huge[] = {
      kWholeFrom, 1e21, 9.3e18, 1e300, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()};
  for (double x : huge) {
    SCOPED_TRACE(x);
    EXPECT_EQ(round1(x), x);
    EXPECT_EQ(round2(x), x);
  }
  EXPECT_TRUE(std::isnan(round1(std::nan(""))));
  EXPECT_EQ(round1(1e-300), 0);
  EXPECT_EQ(round2(std::numeric_limits<double>::denorm_min()), 0);
  // Just below the limit a fraction still rounds.
  EXPECT_EQ(round2(12345678901.234), 12345678901.23);
}

}  // namespace
}  // namespace agent
