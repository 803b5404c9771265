#include "round.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(RoundTest, HalfUpToOneOrTwoDecimals) {
  struct Case {
    double x, one, two;
  };
  const Case cases[] = {
      {0, 0, 0},
      {12.34, 12.3, 12.34},
      {12.35, 12.4, 12.35},
      {12.349, 12.3, 12.35},
      {99.96, 100, 99.96},
      {0.005, 0, 0.01},
      {100, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_DOUBLE_EQ(round1(c.x), c.one);
    EXPECT_DOUBLE_EQ(round2(c.x), c.two);
  }
}

}  // namespace
}  // namespace agent
