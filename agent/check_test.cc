#include "check.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(ShortTokenTest, WholeUpToNineBytes) {
  struct Case {
    const char* token;
    const char* shown;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"123456789", "123456789"},
      {"1234567890", "123456789\u2026"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghi\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(shortToken(c.token), c.shown);
  }
}

}  // namespace
}  // namespace agent
