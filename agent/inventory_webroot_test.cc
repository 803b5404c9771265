/*
 * Tests the web-root scan on real temporary trees, along with the record logic built around it. A
 * fixture tree mixes watched files with names the walk must pass over. The scan tests check which
 * regular files are taken, the file limit and its truncated flag, unreadable directories and
 * skipped mounts. The remaining tests cover DiffWebRoots, mergeWeb, capList and the state file's
 * JSON round trip, including documents that must be refused.
 */
#include "inventory_webroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::SetMtime;
using testing::TempDir;

// Path and "mtime:size" of each entry in sorted order, so that a whole state can be matched at
// once.
std::vector<std::pair<std::string, std::string>> fingerprints(const WebState& state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < state.size(); ++i) out.emplace_back(state.at(i).path, state.Fingerprint(i));
  return out;
}

WebState stateOf(const std::vector<WebState::File>& files) { return WebState(files); }

std::vector<std::string> pathsOf(const WebState& state) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < state.size(); ++i) out.push_back(state.at(i).path);
  return out;
}

TEST(WebWatchedTest, NamesAndExtensions) {
  struct Case {
    const char* name;
    bool watched;
  } cases[] = {
      {"index.php", true}, {"index.PHP", true},  {".HTACCESS", true},     {".htaccess", true},  {"site.htaccess", true},
      {".user.ini", true}, {".USER.INI", false}, {"php.user.ini", false}, {"README", false},    {"style.css", false},
      {".php", true},      {"x.php.bak", false}, {"app.MJS", true},       {"page.shtml", true}, {"lib.inc", true},
      {"pkg.phar", true},  {"x.", false},        {"php", false},          {"x.phpx", false},    {"", false},
  };
  // htaccess matches like an extension in any case, while .user.ini must be the whole name in
  // lower case; "x." and "x.phpx" show that the extension must be whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webWatched(c.name), c.watched);
  }
}

// A web root with every kind of name the walk must take or pass over.
class WebTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    www = tmp.Mkdir("www");
    const char* watched[] = {"index.PHP", ".HTACCESS", ".user.ini", ".php", "a/b/page.html", "other/uploads/y.php"};
    // Watched files hold five bytes and a fixed mtime, so each one shows as "1700000000:5".
    for (const char* name : watched) SetMtime(tmp.Write(std::string("www/") + name, "12345"), 1700000000);
    // Besides plain unwatched names, these files sit in directories skipped by name at any depth,
    // or in uploads and vendor, which only a test's excludes remove.
    const char* unwatched[] = {".USER.INI",        "README",         "style.css",    "node_modules/x.js",
                               "sub/.git/hook.js", "sub/.svn/x.php", ".hg/x.php",    "deep/er/cache/x.php",
                               ".cache/x.php",     "uploads/x.php",  "vendor/z.php", "sub/vendor/z.php"};
    for (const char* name : unwatched) tmp.Write(std::string("www/") + name, "x");
    // Links to a file and to a directory; neither is followed.
    tmp.Symlink(tmp.Path("www/index.PHP"), "www/link.php");
    tmp.Symlink(tmp.Path("www/a"), "www/linkdir");
    // A FIFO with a watched name, passed over because it is not a regular file.
    ASSERT_EQ(mkfifo(tmp.Path("www/pipe.php").c_str(), 0644), 0);
    // Before 1970 the second is rounded toward the past, as the kernel keeps it.
    SetMtime(tmp.Write("cache/old.php", ""), -2, 500'000'000);
    tmp.Symlink(www, "linkroot");
  }

  TempDir tmp;
  std::string www;
};

TEST_F(WebTreeTest, TakesWatchedRegularFilesOnly) {
  // The link root and the missing root add nothing and do not fail the scan. The cache root is
  // walked, even though cache directories below a root are skipped. uploads is excluded by full
  // path only, so other/uploads/y.php stays, while vendor as a base name drops both vendor/z.php.
  WebScan scan = ScanWebRoots({www, tmp.Path("cache"), tmp.Path("linkroot"), tmp.Path("missing")},
                              {www + "/uploads", "vendor"}, 100);
  EXPECT_FALSE(scan.truncated);
  EXPECT_THAT(fingerprints(scan.state),
              ElementsAre(Pair(tmp.Path("cache/old.php"), "-2:0"), Pair(www + "/.HTACCESS", "1700000000:5"),
                          Pair(www + "/.php", "1700000000:5"), Pair(www + "/.user.ini", "1700000000:5"),
                          Pair(www + "/a/b/page.html", "1700000000:5"), Pair(www + "/index.PHP", "1700000000:5"),
                          Pair(www + "/other/uploads/y.php", "1700000000:5")));
}

TEST_F(WebTreeTest, LimitEndsTheWalk) {
  struct Case {
    int64_t maximum;
    std::vector<std::string> paths;
    bool truncated;
  } cases[] = {
      // Walk order: depth first, names ascending; the second root is not walked once truncated.
      {2, {www + "/.HTACCESS", www + "/.php"}, true},
      {6,
       {www + "/.HTACCESS", www + "/.php", www + "/.user.ini", www + "/a/b/page.html", www + "/index.PHP",
        www + "/other/uploads/y.php"},
       true},
      {7,
       {tmp.Path("cache/old.php"), www + "/.HTACCESS", www + "/.php", www + "/.user.ini", www + "/a/b/page.html",
        www + "/index.PHP", www + "/other/uploads/y.php"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum);
    // Truncated means a watched file was met past the maximum: with 6, www fills the state and
    // old.php is the seventh, while with 7 all of them fit.
    WebScan scan = ScanWebRoots({www, tmp.Path("cache")}, {www + "/uploads", "vendor"}, c.maximum);
    EXPECT_EQ(pathsOf(scan.state), c.paths);
    EXPECT_EQ(scan.truncated, c.truncated);
  }
}

TEST_F(WebTreeTest, OverlappingRootsCountAFileOnce) {
  // A path met again still meets the limit check first, as a map insert would.
  WebScan scan = ScanWebRoots({www + "/a", www + "/a/b", www + "/a"}, {}, 2);
  EXPECT_FALSE(scan.truncated);
  EXPECT_THAT(pathsOf(scan.state), ElementsAre(www + "/a/b/page.html"));
}

TEST_F(WebTreeTest, UnreadableDirectoryIsPassedOver) {
  // The temporary directory stays searchable for the unprivileged run, since a privileged process
  // would pass the zero mode given to www/a.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp.Path("www/a").c_str(), 0), 0);
  int found = testing::RunUnprivileged([&] {
    WebScan scan = ScanWebRoots({www}, {}, 100);
    // -2 marks truncation, which no count can equal.
    return scan.truncated ? -2 : static_cast<int>(scan.state.size());
  });
  // Without excludes: the six of the tree, uploads/x.php and both vendor/z.php, but not a/b/page.html.
  EXPECT_EQ(found, 8);
}

TEST(WebScanTest, HostileTreesStayWithinTheLimit) {
  TempDir tmp;
  std::string wide = tmp.Mkdir("wide");
  {
    UniqueFd dir(open(wide.c_str(), O_RDONLY | O_DIRECTORY));
    // Every odd file is a .php, so 50,000 are watched, and the limit must end the walk with
    // exactly 20,000 kept.
    for (int i = 0; i < 100'000; ++i) {
      std::string name = "f" + std::to_string(i) + (i % 2 ? ".php" : ".txt");
      ASSERT_EQ(mknodat(dir.get(), name.c_str(), S_IFREG | 0644, 0), 0);
    }
  }
  WebScan scan = ScanWebRoots({wide}, {}, 20000);
  EXPECT_TRUE(scan.truncated);
  EXPECT_EQ(scan.state.size(), 20000u);

  // Deeper than PATH_MAX, built and removed through descriptors.
  constexpr int kDepth = 3000;
  std::string deep = tmp.Mkdir("deep");
  int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int child = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = child;
  }
  close(openat(fd, "bottom.php", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  // The scan must come back from this depth; at most bottom.php is found, as the walk may stop
  // short of it.
  scan = ScanWebRoots({deep}, {}, 10);
  EXPECT_LE(scan.state.size(), 1u);
  unlinkat(fd, "bottom.php", 0);
  for (int i = 0; i < kDepth; ++i) {
    // Climbing through ".." lets each d be removed from its parent without using the long path.
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    ASSERT_EQ(unlinkat(fd, "d", AT_REMOVEDIR), 0);
  }
  close(fd);
}

TEST(DiffWebRootsTest, AddedChangedRemoved) {
  WebState previous = stateOf({{"/w/changed-mtime.php", 10, 5},
                               {"/w/changed-size.php", 10, 5},
                               {"/w/gone.php", 10, 5},
                               {"/w/same.php", 10, 5},
                               {"/w/unparsed.php", 0, -1}});
  WebState now = stateOf({{"/w/added.php", 1, 1},
                          {"/w/changed-mtime.php", 11, 5},
                          {"/w/changed-size.php", 10, 6},
                          {"/w/same.php", 10, 5},
                          {"/w/unparsed.php", 0, 0}});
  // unparsed.php was stored with size -1, so the same file now at 0:0 counts as changed; Files
  // counts the five entries of the new state.
  WebChanges c = DiffWebRoots(previous, now, kWebListLimit);
  EXPECT_EQ(c.Added, (std::vector<std::string>{"/w/added.php"}));
  EXPECT_EQ(c.Changed, (std::vector<std::string>{"/w/changed-mtime.php", "/w/changed-size.php", "/w/unparsed.php"}));
  EXPECT_EQ(c.Removed, (std::vector<std::string>{"/w/gone.php"}));
  EXPECT_EQ(c.NAdded, 1);
  EXPECT_EQ(c.NChanged, 3);
  EXPECT_EQ(c.NRemoved, 1);
  EXPECT_EQ(c.Files, 5);
  EXPECT_FALSE(c.Truncated);

  WebChanges none = DiffWebRoots(now, now, kWebListLimit);
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(none.Added || none.Changed || none.Removed);  // null, not []
}

TEST(DiffWebRootsTest, ListsKeepTheFirstPathsAndFullCounts) {
  WebState many;
  // Three-digit numbers make byte order match numeric order, so the 50 kept run from /w/100.php to
  // /w/149.php, and Cut is 60 - 50 = 10.
  for (int i = 0; i < 60; ++i) many.Append("/w/" + std::to_string(100 + i) + ".php", 1, 1);
  WebChanges added = DiffWebRoots(WebState{}, many, kWebListLimit);
  ASSERT_TRUE(added.Added);
  EXPECT_EQ(added.Added->size(), 50u);
  EXPECT_EQ(added.Added->front(), "/w/100.php");
  EXPECT_EQ(added.Added->back(), "/w/149.php");
  EXPECT_EQ(added.NAdded, 60);
  EXPECT_EQ(added.Cut, 10);
  WebChanges removed = DiffWebRoots(many, WebState{}, kWebListLimit);
  EXPECT_EQ(removed.Removed->size(), 50u);
  EXPECT_EQ(removed.NRemoved, 60);
  // Files counts the new state, which is empty here.
  EXPECT_EQ(removed.Files, 0);
  EXPECT_EQ(DiffWebRoots(WebState{}, WebState{}, kWebListLimit).Cut, 0);
}

TEST(MergeWebTest, SortedUnionsAndSummedCounters) {
  WebChanges first{
      std::vector<std::string>{"/b", "/d"}, std::nullopt, std::vector<std::string>{"/x"}, 2, 0, 7, 10, true};
  // With no pending record, the new one comes back as it is.
  EXPECT_EQ(mergeWeb(std::nullopt, first).NRemoved, 7);

  WebChanges second{
      std::vector<std::string>{"/a", "/d"}, std::vector<std::string>{"/b"}, std::nullopt, 2, 1, 0, 12, false};
  // NAdded sums to 2 + 2 = 4 and /d appears once in the union; Files is the newer 12 rather than a
  // sum, and Truncated stays set from the pending record.
  WebChanges m = mergeWeb(first, second);
  EXPECT_EQ(m.Added, (std::vector<std::string>{"/a", "/b", "/d"}));
  EXPECT_EQ(m.Changed, (std::vector<std::string>{"/b"}));  // added, then changed: in both lists
  EXPECT_EQ(m.Removed, (std::vector<std::string>{"/x"}));
  EXPECT_EQ(m.NAdded, 4);
  EXPECT_EQ(m.NChanged, 1);
  EXPECT_EQ(m.NRemoved, 7);
  EXPECT_EQ(m.Files, 12);
  EXPECT_TRUE(m.Truncated);
  EXPECT_EQ(m.Cut, 0);

  WebChanges big, more;
  big.Added.emplace();
  more.Added.emplace();
  for (int i = 0; i < 50; ++i) {
    big.Added->push_back("/p" + std::to_string(100 + 2 * i));
    more.Added->push_back("/p" + std::to_string(101 + 2 * i));
  }
  big.Cut = 4;
  more.Cut = 1;
  // The even names /p100 to /p198 and the odd ones /p101 to /p199 unite to 100, of which /p100 to
  // /p149 stay; the 50 dropped add to both earlier cuts.
  WebChanges capped = mergeWeb(big, more);
  EXPECT_EQ(capped.Cut, 4 + 1 + 50);
  ASSERT_EQ(capped.Added->size(), 50u);
  EXPECT_EQ(capped.Added->back(), "/p149");
  EXPECT_FALSE(capped.Changed);
}

TEST(CapListTest, FirstEntriesAndNullWhenEmpty) {
  EXPECT_EQ(capList({"a", "b", "c"}, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(capList({"a"}, 2), (std::vector<std::string>{"a"}));
  // An empty list becomes absent, not an empty vector.
  EXPECT_EQ(capList({}, 2), std::nullopt);
}

TEST(WebStateTest, EncodesCompactAndDecodesBack) {
  WebState state = stateOf({{"/w/a\"<b>.php", 1700000000, 5}, {"/w/b.php", -2, 0}, {"/w/c.php", 0, 12}});
  std::string json = EncodeWebState(state);
  EXPECT_EQ(json, R"({"/w/a\"\u003cb\u003e.php":"1700000000:5","/w/b.php":"-2:0","/w/c.php":"0:12"})");
  std::optional<WebState> back = DecodeWebState(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(fingerprints(*back), fingerprints(state));
  EXPECT_EQ(EncodeWebState(WebState{}), "{}");
}

TEST(WebStateTest, DecodeSortsByteOrderAndKeepsTheLastOfARepeatedPath) {
  std::optional<WebState> state = DecodeWebState(R"({"/w/b":"1:1","/w/B":"1:1","/w/a/x":"1:1","/w/a.php":"1:1"})");
  ASSERT_TRUE(state);
  // "/w/B" comes first because 'B' is below 'a', and "/w/a.php" precedes "/w/a/x" because '.' is
  // below '/'.
  EXPECT_EQ(pathsOf(*state), (std::vector<std::string>{"/w/B", "/w/a.php", "/w/a/x", "/w/b"}));
  state = DecodeWebState(R"({"/w/b":"1:1","/w/a":"5:5","/w/b":"2:2"})");
  ASSERT_TRUE(state);
  // The repeated key /w/b keeps its later value.
  EXPECT_THAT(fingerprints(*state), ElementsAre(Pair("/w/a", "5:5"), Pair("/w/b", "2:2")));
}

TEST(WebStateTest, BadDocumentsAreNone) {
  // Refused: non-JSON text, a top-level array or string, non-string values, a cut-off object and
  // any text after the object.
  for (const char* text : {"", "not json", "[]", "\"x\"", R"({"/a":1})", R"({"/a":null})", R"({"/a":"1:1",)",
                           R"({"/a":{"b":"1:1"}})", R"({"/a":"1:1"} x)", R"({"/a":"1:1"}{})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeWebState(text).has_value());
  }
}

TEST(WebStateTest, UnparsedFingerprintMatchesNothing) {
  for (const char* value : {"abc", "12", "0100:5", "+1:2", "1:-2", "1:2:3", ":", "1:", "1: 2"}) {
    SCOPED_TRACE(value);
    // Each bad value still yields its path, with size -1, instead of causing the whole document to
    // be refused.
    std::optional<WebState> state = DecodeWebState(std::string(R"({"/a":")") + value + "\"}");
    ASSERT_TRUE(state);
    ASSERT_EQ(state->size(), 1u);
    EXPECT_EQ(state->at(0).size, -1);
  }
}

TEST_F(WebTreeTest, MountsToSkipAreNotEntered) {
  WalkWatch watch;
  watch.SetSkipMounts({www + "/a", www + "/other"});
  // Mount points given to skip are not entered, so a/b/page.html and other/uploads/y.php drop out
  // while the top-level files stay.
  WebScan scan = ScanWebRoots({www}, {www + "/uploads", "vendor"}, 100, &watch);
  EXPECT_THAT(fingerprints(scan.state),
              ElementsAre(Pair(www + "/.HTACCESS", "1700000000:5"), Pair(www + "/.php", "1700000000:5"),
                          Pair(www + "/.user.ini", "1700000000:5"), Pair(www + "/index.PHP", "1700000000:5")));
}

}  // namespace
}  // namespace agent
