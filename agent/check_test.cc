/*
 * Tests the dry run's text helpers: token shortening on both sides of the 9-byte limit, and the
 * cut-list summary for none, one and several lists.
 */
#include "check.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(ShortTokenTest, WholeUpToNineBytes) {
  struct Case {
    const char* token;
    const char* shown;
  };
  // The 9- and 10-byte cases sit on either side of the cut, and the empty token stays empty.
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

TEST(CutSummaryTest, NamesEachCutListWithItsCount) {
  EXPECT_EQ(cutSummary({}), "");
  EXPECT_EQ(cutSummary({{"ssh_keys_cut", 57}}), "Lists cut at their caps: ssh_keys_cut (57 left out)\n");
  EXPECT_EQ(cutSummary({{"cron_entries_cut", 50}, {"ports_cut", 1}}),
            "Lists cut at their caps: cron_entries_cut (50 left out), ports_cut (1 left out)\n");
}

}  // namespace
}  // namespace agent
