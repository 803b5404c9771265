/*
 * Tests DiffSets over order, repeats and byte order, and DiffInv over collected, uncollected and
 * null categories. It also checks that Inv::fields names the categories and points at the real
 * lists, that HashItems ignores order and empty input, and how sortedCopy and dedupSorted split
 * sorting from de-duplication.
 */
#include "inventory_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using List = std::vector<std::string>;

TEST(DiffSetsTest, Cases) {
  struct Case {
    const char* name;
    List old_items, new_items;
    StringList added, removed;
  };
  // In "repeats collapse", old {a, a, b} and new {b, c, c} give c once as added and a once as
  // removed. In "byte order", "B" (0x42) sorts before "a" (0x61), and the two-byte escape sorts
  // after both because its first byte is higher.
  const Case cases[] = {
      {"equal in other order", {"b", "a"}, {"a", "b"}, std::nullopt, std::nullopt},
      {"both empty", {}, {}, std::nullopt, std::nullopt},
      {"repeats collapse", {"a", "a", "b"}, {"b", "c", "c"}, List{"c"}, List{"a"}},
      {"results sorted", {}, {"z", "b", "a"}, List{"a", "b", "z"}, std::nullopt},
      {"byte order", {"B"}, {"a", "B", "\xc3\xa9"}, List{"a", "\xc3\xa9"}, std::nullopt},
      {"all removed", {"x", "y"}, {}, std::nullopt, List{"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No change is expected as std::nullopt, because Normalised turns an empty result into null
    // rather than an empty list.
    auto [added, removed] = DiffSets(c.old_items, c.new_items);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(removed, c.removed);
  }
}

TEST(DiffInvTest, ReportsOnlyChangedCollectedCategories) {
  Inv old;
  old.Ports = List{"tcp/22"};
  old.Cron = List{"root: @daily backup"};
  old.SSHKeys = List{"k1"};
  old.Setuid = List{"/usr/bin/su 4755 0"};

  Inv now;
  now.Ports = List{"tcp/22", "tcp/80"};  // added
  now.Cron = List{};                     // emptied: removed only
  now.SSHKeys = List{"k1"};              // unchanged
  now.Setuid = std::nullopt;             // not collected: never reported as emptied

  // Only ports and cron appear. ssh_keys yields no difference, and setuid is skipped before any
  // comparison, even though its old list was not empty.
  auto diff = DiffInv(old, now);
  ASSERT_EQ(diff.size(), 2u);
  // operator[] would insert a default SetDiff for a missing key. The size check above makes sure
  // both keys exist.
  EXPECT_EQ(diff["ports"].Added, List{"tcp/80"});
  EXPECT_EQ(diff["ports"].Removed, std::nullopt);
  EXPECT_EQ(diff["cron"].Added, std::nullopt);
  EXPECT_EQ(diff["cron"].Removed, List{"root: @daily backup"});
}

TEST(DiffInvTest, NullOldListCountsAsEmpty) {
  Inv old;
  Inv now;
  now.Setuid = List{"/usr/bin/passwd 4755 0"};
  // The old setuid list is null and is compared as empty, so its one new path is added. The other
  // three new lists are null and are skipped.
  auto diff = DiffInv(old, now);
  ASSERT_EQ(diff.size(), 1u);
  EXPECT_EQ(diff["setuid"].Added, List{"/usr/bin/passwd 4755 0"});
  EXPECT_THAT(DiffInv(now, now), IsEmpty());
}

TEST(InvTest, FieldsNameTheCategoriesInOrderAndReferToTheLists) {
  Inv inv;
  auto fields = inv.fields();
  EXPECT_EQ(fields[0].first, "ports");
  EXPECT_EQ(fields[1].first, "cron");
  EXPECT_EQ(fields[2].first, "ssh_keys");
  EXPECT_EQ(fields[3].first, "setuid");
  *fields[3].second = List{"x"};
  EXPECT_EQ(inv.Setuid, List{"x"});
}

TEST(HashItemsTest, DigestsOfSortedJoinedItems) {
  struct Case {
    List items;
    const char* digest;
  };
  // The two two-item cases match because HashItems sorts first. The single empty item joins to one
  // line feed, which pop_back removes.
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb924"},          // no bytes
      {{"a", "b"}, "7e18f737311b2dc3b2f269dd78396b03"},  // "a\nb"
      {{"b", "a"}, "7e18f737311b2dc3b2f269dd78396b03"},
      {{""}, "e3b0c44298fc1c149afbf4c8996fb924"},  // one empty item is no bytes too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(HashItems(c.items), c.digest);
  }
}

TEST(HashItemsTest, LeavesTheListUnchanged) {
  List items = {"b", "a"};
  HashItems(items);
  EXPECT_THAT(items, ElementsAre("b", "a"));
}

TEST(SortedCopyTest, SortsAndKeepsRepeats) {
  List items = {"b", "a", "b"};
  EXPECT_THAT(sortedCopy(items), ElementsAre("a", "b", "b"));
  EXPECT_THAT(items, ElementsAre("b", "a", "b"));
  // Repeats survive sortedCopy and are removed only by dedupSorted.
  EXPECT_THAT(dedupSorted(sortedCopy(items)), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace agent
