#include "inventory_cap.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

// n entries "<account> kNNN" of one account, from first on.
std::vector<CapEntry> Many(const std::string& account, int n, bool privileged = false, int first = 0) {
  std::vector<CapEntry> out;
  for (int i = first; i < first + n; i++) {
    char number[16];
    std::snprintf(number, sizeof number, "k%03d", i);
    out.push_back({account + " " + number, account, privileged});
  }
  return out;
}

std::vector<CapEntry> Join(std::vector<std::vector<CapEntry>> parts) {
  std::vector<CapEntry> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// How many kept entries each account has.
std::map<std::string, int> PerAccount(const CappedList& list) {
  std::map<std::string, int> counts;
  for (const std::string& entry : list.kept) counts[entry.substr(0, entry.find(' '))]++;
  return counts;
}

TEST(FairCapTest, Cases) {
  struct Case {
    const char* name;
    std::vector<CapEntry> entries;
    std::size_t cap;
    std::map<std::string, int> kept;
    std::size_t cut;
  };
  const Case cases[] = {
      {"fits: everything kept", Join({Many("adam", 150), Many("zoe", 50)}), 200, {{"adam", 150}, {"zoe", 50}}, 0},
      {"a flood sorting early leaves the later account its key",
       Join({Many("aaa", 250), Many("zed", 1)}),
       200,
       {{"aaa", 199}, {"zed", 1}},
       51},
      {"privileged first, the rest shared",
       Join({Many("adam", 400), Many("root", 100, true), Many("daemon", 50, true)}),
       300,
       {{"adam", 150}, {"daemon", 50}, {"root", 100}},
       250},
      {"privileged alone pass the cap: their smallest",
       Join({Many("daemon", 150, true), Many("root", 150, true), Many("adam", 5)}),
       200,
       {{"daemon", 150}, {"root", 50}},
       105},
      {"unused shares pass on",
       Join({Many("a", 10), Many("b", 100), Many("c", 300)}),
       200,
       {{"a", 10}, {"b", 95}, {"c", 95}},
       210},
      {"remainder to the first names in byte order",
       Join({Many("c", 50), Many("a", 50), Many("b", 50)}),
       100,
       {{"a", 34}, {"b", 33}, {"c", 33}},
       50},
      {"more accounts than room: one each to the first names",
       Join({Many("d", 2), Many("b", 2), Many("a", 2), Many("c", 2)}),
       3,
       {{"a", 1}, {"b", 1}, {"c", 1}},
       5},
      {"duplicates count once",
       Join({Many("a", 150), Many("a", 150), Many("b", 100)}),
       200,
       {{"a", 100}, {"b", 100}},
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedList out = CapFairly(c.entries, c.cap);
    EXPECT_EQ(PerAccount(out), c.kept);
    EXPECT_EQ(out.cut, c.cut);
    EXPECT_TRUE(std::is_sorted(out.kept.begin(), out.kept.end()));
    EXPECT_EQ(std::adjacent_find(out.kept.begin(), out.kept.end()), out.kept.end());
  }
}

TEST(FairCapTest, EachAccountKeepsItsSmallest) {
  CappedList out = CapFairly(Join({Many("a", 5, false, 10), Many("a", 5, false, 0), Many("b", 1)}), 3);
  EXPECT_THAT(out.kept, ElementsAre("a k000", "a k001", "b k000"));
  EXPECT_EQ(out.cut, 8u);
}

TEST(FairCapTest, FitsKeepsTheWholeSortedList) {
  std::vector<CapEntry> entries = {{"b", "x", false}, {"a", "y", true}, {"b", "z", false}, {"c", "x", false}};
  CappedList out = CapFairly(entries, 3);
  EXPECT_THAT(out.kept, ElementsAre("a", "b", "c"));
  EXPECT_EQ(out.cut, 0u);
}

// The rule done the slow way: privileged entries first, then one more entry
// per account in rounds, accounts in name order, while there is room.
CappedList Reference(const std::vector<CapEntry>& entries, std::size_t cap) {
  std::vector<std::string> privileged;
  std::map<std::string, std::vector<std::string>> ordinary;
  for (const CapEntry& e : entries) (e.privileged ? privileged : ordinary[e.account]).push_back(e.entry);
  std::sort(privileged.begin(), privileged.end());
  privileged.erase(std::unique(privileged.begin(), privileged.end()), privileged.end());
  std::size_t total = privileged.size();
  for (auto& [name, list] : ordinary) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    total += list.size();
  }
  CappedList out;
  out.kept.assign(privileged.begin(),
                  privileged.begin() + static_cast<std::ptrdiff_t>(std::min(cap, privileged.size())));
  for (std::size_t round = 0; out.kept.size() < cap; round++) {
    bool any = false;
    for (auto& [name, list] : ordinary) {
      if (round >= list.size() || out.kept.size() == cap) continue;
      out.kept.push_back(list[round]);
      any = true;
    }
    if (!any) break;
  }
  std::sort(out.kept.begin(), out.kept.end());
  out.cut = total - out.kept.size();
  return out;
}

// Streaming in batches, in any order and with trims on the way, gives the
// cut of the whole list.
TEST(FairCapTest, BatchesInAnyOrderGiveTheRulesCut) {
  std::mt19937 random(7);
  // With a cap of 3 only ordinary accounts: more of them than room.
  for (const std::size_t cap : {3u, 100u, 200u, 300u}) {
    SCOPED_TRACE(cap);
    std::vector<std::vector<CapEntry>> batches;
    for (int a = 0; a < 60; a++) {
      std::string name = "user" + std::to_string(a);
      const int n = a % 7 == 0 ? 900 : static_cast<int>(random() % 40);
      for (int first = 0; first < n; first += 300) {
        batches.push_back(Many(name, std::min(300, n - first), a % 13 == 5 && cap > 3, first));
      }
    }
    std::vector<CapEntry> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    const CappedList want = Reference(all, cap);
    ASSERT_EQ(want.kept.size(), cap);
    CappedList whole = CapFairly(all, cap);
    EXPECT_EQ(whole.kept, want.kept);
    EXPECT_EQ(whole.cut, want.cut);

    for (int round = 0; round < 3; round++) {
      std::shuffle(batches.begin(), batches.end(), random);
      FairCap fair(cap);
      for (const auto& batch : batches) {
        std::vector<std::string> texts;
        for (const CapEntry& e : batch) texts.push_back(e.entry);
        fair.Add(batch.front().account, batch.front().privileged, std::move(texts));
      }
      CappedList streamed = fair.Finish();
      EXPECT_EQ(streamed.kept, want.kept);
      EXPECT_EQ(streamed.cut, want.cut);
    }
  }
}

TEST(FairCapTest, UIDMinFromLoginDefs) {
  TempDir dir;
  EXPECT_EQ(ReadUIDMin(dir.path()), 1000u);
  dir.Write("etc/login.defs", "# UID_MIN 5\nMAIL_DIR /var/mail\nUID_MIN\t\t\t 500\nUID_MAX 60000\n");
  EXPECT_EQ(ReadUIDMin(dir.path()), 500u);
  dir.Write("etc/login.defs", "UID_MIN many\n");
  EXPECT_EQ(ReadUIDMin(dir.path()), 1000u);

  const std::vector<PasswdEntry> accounts = {{"daemon", 1, "/", ""}, {"alice", 1000, "/home/alice", "/bin/sh"}};
  using Names = std::set<std::string, std::less<>>;
  EXPECT_EQ(PrivilegedNames({}, 1000), (Names{"root"}));
  EXPECT_EQ(PrivilegedNames(accounts, 1000), (Names{"daemon", "root"}));
  EXPECT_EQ(PrivilegedNames(accounts, 1001), (Names{"alice", "daemon", "root"}));
}

}  // namespace
}  // namespace agent
