/*
 * Checks WebState against std::string's byte order: paths appended in two orders come back as
 * std::sort sorts them, each with its own fingerprint; a repeated path keeps its last append; Find
 * sees only exact paths in the sorted prefix; and ComparePath between differently built states
 * agrees with std::string::compare.
 */
#include "inventory_webroot_state.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent {
namespace {

// Paths whose split after the last '/' is unusual, whose order differs from a
// directory-then-name order ("/w/a.php" before "/w/a/b.php"), and bytes that
// sort as unsigned: the state must give each back exactly and in the order of
// std::string.
const std::vector<std::string>& awkwardPaths() {
  // "" and "rel.php" have an empty directory part, "/" and "a/" an empty base name; the NUL path
  // is given an explicit length so that it keeps all five bytes.
  static const std::vector<std::string> paths = {
      "",
      "/",
      "rel.php",
      "rel/x.php",
      "a/",
      "a//b",
      "/w/a.php",
      "/w/a/b.php",
      "/w/a/",
      "/w/a0",
      "/w/a/b/c.php",
      "/v/a/b.php",
      "/w/\xff.php",
      "/w/\x7f",
      std::string("/w/\0x", 5),
      "/w/\xc3\xa9/\xc3\xbc.PHP",
      "/w/a.php/x",
  };
  return paths;
}

std::vector<std::string> pathsOf(const WebState& state) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < state.size(); ++i) out.push_back(state.at(i).path);
  return out;
}

// ComparePath may return any magnitude, so both sides are reduced to -1, 0 or 1 before they are
// compared.
int sign(int n) { return (n > 0) - (n < 0); }

TEST(WebStateSortTest, OrdersByPathBytesAndGivesPathsBackExactly) {
  std::vector<std::string> expected = awkwardPaths();
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> reversed(expected.rbegin(), expected.rend());
  // The listed order and the reverse of the sorted one, so a correct result cannot come from
  // append order alone.
  for (const std::vector<std::string>* order : {&awkwardPaths(), &reversed}) {
    WebState state;
    for (std::size_t i = 0; i < order->size(); ++i) {
      // The mtime is the path's length and the size is its append index, so each sorted entry can
      // be traced back to the path it was appended with.
      state.Append((*order)[i], static_cast<int64_t>((*order)[i].size()), static_cast<int64_t>(i));
    }
    state.Sort();
    state.Compact();
    ASSERT_EQ(pathsOf(state), expected);
    for (std::size_t i = 0; i < state.size(); ++i) {
      WebState::File file = state.at(i);
      SCOPED_TRACE(file.path);
      EXPECT_EQ(file.mtime, static_cast<int64_t>(file.path.size()));
      EXPECT_EQ((*order)[static_cast<std::size_t>(file.size)], file.path);  // its own fingerprint
    }
  }
}

TEST(WebStateSortTest, LastAppendedOfARepeatedPathStays) {
  struct Case {
    const char* name;
    bool compactBetween;  // the repeat comes after the directory index is dropped
  } cases[] = {{"while building", false}, {"after Compact", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebState state;
    state.Append("/w/x.php", 1, 1);
    state.Append("/w/y.php", 5, 5);
    state.Append("/w/x.php", 2, 2);
    // Compact drops the directory index, yet the later append must still join the same group; its
    // base name, stored last in the arena, has the highest offset and wins the tie.
    if (c.compactBetween) state.Compact();
    state.Append("/w/x.php", 3, 3);
    state.Sort();
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state.at(0).path, "/w/x.php");
    EXPECT_EQ(state.Fingerprint(0), "3:3");
    EXPECT_EQ(state.Fingerprint(1), "5:5");
  }
}

TEST(WebStateFindTest, OnlyAnExactPathAmongTheSortedOnes) {
  WebState state({{"/w/a.php", 1, 1}, {"/w/a/b.php", 1, 1}, {"/w/c.php", 1, 1}});
  state.Append("/w/tail.php", 1, 1);  // not yet sorted in
  struct Case {
    const char* path;
    std::optional<std::size_t> at;
  } cases[] = {
      {"/w/a.php", 0},
      {"/w/a/b.php", 1},
      {"/w/c.php", 2},
      {"/w/a", std::nullopt},
      {"/w/a.ph", std::nullopt},
      {"/w/a.php/", std::nullopt},
      {"/w/tail.php", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the first three entries are searched, so /w/tail.php, still unsorted at the end, is not
    // found.
    EXPECT_EQ(state.Find(c.path, 3), c.at);
  }
}

TEST(WebStateComparePathTest, AgreesWithStringOrderAcrossStates) {
  // Built in different orders and with different directories, the two states
  // number their directories differently.
  std::vector<WebState::File> files;
  for (const std::string& path : awkwardPaths()) files.push_back({path, 1, 1});
  WebState one(files);
  files.push_back({"/x/only/here.php", 1, 1});
  std::reverse(files.begin(), files.end());
  WebState two(files);
  for (std::size_t i = 0; i < one.size(); ++i) {
    for (std::size_t j = 0; j < two.size(); ++j) {
      std::string a = one.at(i).path, b = two.at(j).path;
      SCOPED_TRACE(a + " <> " + b);
      // Across two states compareEntries cannot take its same-directory shortcut and compares the
      // joined paths instead; both directions are checked.
      EXPECT_EQ(sign(one.ComparePath(i, two, j)), sign(a.compare(b)));
      EXPECT_EQ(sign(two.ComparePath(j, one, i)), sign(b.compare(a)));
    }
  }
}

}  // namespace
}  // namespace agent
