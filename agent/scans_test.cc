#include "scans.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector.h"
#include "config.h"
#include "fs.h"
#include "scan_results.h"
#include "inventory_setuid.h"
#include "inventory_webroot.h"
#include "state_files.h"
#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::StderrCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SetMtime;
using testing::SetuidTree;
using testing::TempDir;

TEST(ScanSetuidNowTest, KeepsTheSmallestLinesAndAnEmptyListWhenNoneAreFound) {
  SetuidTree t;
  // Walked second but sorted first, so the cut must come after sorting.
  for (int i = 0; i < 300; i++) t.File("b/f" + std::to_string(1000 + i), 04755);
  for (int i = 0; i < 300; i++) t.File("a/f" + std::to_string(1000 + i), 02755);
  ScanResults results("");
  WalkWatch first;
  scanSetuidInto(results, {t.Path("b"), t.Path("a")}, {}, kSetuidBudget, first);
  std::vector<std::string> all = ScanSetuid({t.Path("b"), t.Path("a")}, kSetuidBudget);
  ASSERT_EQ(all.size(), 600u);
  StringList setuid = results.Setuid();
  ASSERT_TRUE(setuid.has_value());
  EXPECT_EQ(*setuid, std::vector<std::string>(all.begin(), all.begin() + kMaxSetuidLines));
  EXPECT_EQ(setuid->back(), t.Line("b/f1199", "4755"));
  EXPECT_EQ(results.Gaps().setuidCut, 100u);

  // The same cut when the first names come from a temporary root, which has a budget of its own.
  WalkWatch split;
  scanSetuidInto(results, {t.Path("b")}, {t.Path("a")}, kSetuidBudget, split);
  EXPECT_EQ(*results.Setuid(), std::vector<std::string>(all.begin(), all.begin() + kMaxSetuidLines));
  EXPECT_EQ(results.Gaps().setuidCut, 100u);

  WalkWatch second;
  scanSetuidInto(results, {t.Path("missing")}, {}, kSetuidBudget, second);
  EXPECT_EQ(results.Gaps().setuidCut, 0u);
  setuid = results.Setuid();
  ASSERT_TRUE(setuid.has_value());
  EXPECT_THAT(*setuid, IsEmpty());
}

TEST(ScanSetuidNowTest, EachTemporaryRootHasABudgetOfItsOwn) {
  SetuidTree t;
  t.File("bin/prog", 04755);
  // A flood of files sorted before a set-user-ID file in one temporary root.
  for (int i = 0; i < 50; i++) t.File("tmp/a" + std::to_string(100 + i), 0644);
  t.File("tmp/zz", 04755);
  t.File("vartmp/suid", 04755);
  t.File("shm/suid", 02755);
  CollectorSetup setup;
  setup.cfg = DefaultConfig();
  setup.cfg.WebRoots = {"/var/www"};
  setup.privileges = {.read_others = true, .trace_others = true};
  auto c = std::make_unique<Collector>(setup);
  const std::vector<std::string> temp = {t.Path("tmp"), t.Path("vartmp"), t.Path("shm")};

  WalkWatch cut;
  StderrCapture captured;
  scanSetuidInto(c->scans(), {t.Path("bin")}, temp, 20, cut);
  EXPECT_EQ(captured.Text(), "setuid scan cut at its entry budget, not finished: " + t.Path("tmp") + "\n");
  EXPECT_THAT(*c->scans().Setuid(),
              ElementsAre(t.Line("bin/prog", "4755"), t.Line("shm/suid", "2755"), t.Line("vartmp/suid", "4755")));
  EXPECT_THAT(c->Skipped(), ElementsAre("setuid_scan_incomplete"));

  // A later scan that finishes clears it.
  WalkWatch whole;
  scanSetuidInto(c->scans(), {t.Path("bin")}, temp, 1000, whole);
  EXPECT_THAT(c->Skipped(), IsEmpty());
  EXPECT_EQ(c->scans().Setuid()->size(), 4u);
}

TEST(ScanSetuidNowTest, AbandonedScanPublishesNothing) {
  SetuidTree t;
  t.File("bin/prog", 04755);
  ScanResults results("");
  WalkWatch watch;
  EXPECT_TRUE(watch.Abandon());
  scanSetuidInto(results, {t.Path("bin")}, {}, kSetuidBudget, watch);
  EXPECT_FALSE(results.Setuid().has_value());
}

TEST(ScanSetuidNowTest, ScansTheHostRoots) {
  ScanResults results("");
  ScanSetuidNow("/proc", results);
  StringList setuid = results.Setuid();
  ASSERT_TRUE(setuid.has_value());
  EXPECT_LE(setuid->size(), kMaxSetuidLines);
  EXPECT_TRUE(std::is_sorted(setuid->begin(), setuid->end()));
  // Roots that are links (such as /bin on a merged /usr) show resolved paths only.
  for (std::string_view root : setuidRoots) {
    auto info = Lstat(std::string(root));
    if (!info || !info->IsSymlink()) continue;
    for (const std::string& line : *setuid) EXPECT_FALSE(line.starts_with(std::string(root) + "/")) << line;
  }
}

// The web-root walk as the service runs it: published into the results,
// state kept in the state directory.
class ScanWebNowTest : public ::testing::Test {
 protected:
  ScanWebNowTest() {
    cfg.StateDir = tmp.Path("state");
    cfg.WebRoots = {tmp.Mkdir("one"), tmp.Mkdir("two")};
    cfg.WebRootExclude = {};
  }
  std::string statePath() const { return tmp.Path("state/webroot.json"); }
  std::string write(const std::string& name, std::string_view content, int64_t mtime = 1700000000) {
    std::string path = tmp.Write(name, content);
    SetMtime(path, mtime);
    return path;
  }
  void scan(bool persist, WalkWatch* watch = nullptr) { ScanWebNow(cfg, "/proc", results, persist, watch); }
  std::optional<WebRootOut> web() const { return results.WebRoot(); }
  std::optional<WebChanges> pend() const { return results.PendingWebChanges(); }
  std::optional<WebState> prev() const { return results.LatestWalk(); }

  TempDir tmp;
  Config cfg;
  ScanResults results{statePath()};
};

TEST_F(ScanWebNowTest, BaselineThenChanges) {
  write("one/keep.php", "aaaa");
  write("one/edit.php", "aaaa");
  write("one/gone.php", "aaaa");
  write("two/same.js", "aaaa");
  scan(true);
  ASSERT_TRUE(web());
  EXPECT_TRUE(web()->Baseline);
  EXPECT_EQ(web()->Files, 4);
  EXPECT_EQ(web()->Roots, cfg.WebRoots);
  EXPECT_GT(web()->LastScan, 1700000000);
  EXPECT_FALSE(pend());

  Result<FileInfo> info = Stat(statePath());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(statePath()).value(), "{\"" + tmp.Path("one/edit.php") + "\":\"1700000000:4\",\"" +
                                               tmp.Path("one/gone.php") + "\":\"1700000000:4\",\"" +
                                               tmp.Path("one/keep.php") + "\":\"1700000000:4\",\"" +
                                               tmp.Path("two/same.js") + "\":\"1700000000:4\"}");

  // Rewritten with the same size within the same second: not a change.
  write("two/same.js", "bbbb");
  write("one/edit.php", "aaaa", 1700000001);
  ASSERT_EQ(unlink(tmp.Path("one/gone.php").c_str()), 0);
  write("one/new.php", "");
  scan(true);
  EXPECT_FALSE(web()->Baseline);
  ASSERT_TRUE(pend());
  EXPECT_EQ(pend()->Added, (std::vector<std::string>{tmp.Path("one/new.php")}));
  EXPECT_EQ(pend()->Changed, (std::vector<std::string>{tmp.Path("one/edit.php")}));
  EXPECT_EQ(pend()->Removed, (std::vector<std::string>{tmp.Path("one/gone.php")}));
  EXPECT_EQ(pend()->Files, 4);

  // A second walk before the event message: added, then changed.
  write("one/new.php", "x");
  write("two/late.htm", "");
  scan(true);
  EXPECT_EQ(pend()->Added, (std::vector<std::string>{tmp.Path("one/new.php"), tmp.Path("two/late.htm")}));
  EXPECT_EQ(pend()->Changed, (std::vector<std::string>{tmp.Path("one/edit.php"), tmp.Path("one/new.php")}));
  EXPECT_EQ(pend()->NAdded, 2);
  EXPECT_EQ(pend()->NChanged, 2);
  EXPECT_EQ(pend()->NRemoved, 1);
  EXPECT_EQ(pend()->Files, 5);
}

TEST_F(ScanWebNowTest, StateFileNeverHidesChangesNotYetReported) {
  const std::string old_state = "{\"" + tmp.Path("one/a.php") + "\":\"1700000000:0\"}";
  write("one/a.php", "");
  scan(true);
  EXPECT_EQ(ReadFile(statePath()).value_or(""), old_state);

  // A file added before a stop: the walk finds it, and until a report
  // carrying it is safe, every restart finds it again.
  const std::string shell = write("one/shell.php", "x");
  for (int restart = 0; restart < 2; restart++) {
    ScanResults next(statePath());
    next.LoadWebState();
    ScanWebNow(cfg, "/proc", next, true);
    ASSERT_TRUE(next.PendingWebChanges());
    EXPECT_EQ(next.PendingWebChanges()->Added, (std::vector<std::string>{shell}));
    EXPECT_EQ(ReadFile(statePath()).value_or(""), old_state);
    // Taken into an event report that never became safe.
    EXPECT_TRUE(next.TakeWebChanges());
    ScanWebNow(cfg, "/proc", next, true);  // finds nothing new, and still may not save
    EXPECT_EQ(ReadFile(statePath()).value_or(""), old_state);
  }

  ASSERT_TRUE(results.TakeWebChanges() == std::nullopt);
  scan(true);
  ASSERT_TRUE(pend());
  ASSERT_TRUE(results.TakeWebChanges());
  const std::string new_state = EncodeWebState(*prev());
  write("one/later.php", "");
  scan(true);  // a walk between the report and its being safe
  results.SaveWebState();
  // The walk the report came from, not the later one whose change is pending.
  EXPECT_EQ(ReadFile(statePath()).value_or(""), new_state);
  ASSERT_TRUE(results.TakeWebChanges());
  results.SaveWebState();
  scan(true);
  EXPECT_EQ(ReadFile(statePath()).value_or(""), EncodeWebState(*prev()));
}

TEST_F(ScanWebNowTest, CutChangeListsAreNotedUntilReported) {
  scan(true);
  for (int i = 0; i < 55; i++) write("one/p" + std::to_string(100 + i) + ".php", "");
  scan(true);
  ASSERT_TRUE(pend());
  EXPECT_EQ(pend()->Added->size(), kWebListLimit);
  EXPECT_EQ(results.Gaps().webCut, 5u);
  write("one/q.php", "");
  scan(true);  // one more, still pending with the cut ones
  EXPECT_EQ(results.Gaps().webCut, 6u);

  ASSERT_TRUE(results.TakeWebChanges());
  scan(true);  // nothing new: no list is cut any more
  EXPECT_EQ(results.Gaps().webCut, 0u);
}

TEST_F(ScanWebNowTest, AbandonedWalkKeepsTheEarlierStateAndPendingChanges) {
  write("one/a.php", "");
  scan(true);
  write("one/b.php", "");
  scan(true);
  ASSERT_TRUE(pend());
  const std::string saved = ReadFile(statePath()).value_or("");

  write("one/c.php", "");
  results.MarkStuck(true);  // as the worker marks a walk it gave up on
  WalkWatch stuck;
  ASSERT_TRUE(stuck.Abandon());
  scan(true, &stuck);
  EXPECT_EQ(pend()->NAdded, 1);
  EXPECT_EQ(prev()->size(), 2u);
  EXPECT_EQ(ReadFile(statePath()).value_or(""), saved);
  EXPECT_TRUE(results.Gaps().webIncomplete);

  scan(true);  // the next walk finishes
  EXPECT_EQ(pend()->NAdded, 2);
  EXPECT_FALSE(results.Gaps().webIncomplete);
}

TEST_F(ScanWebNowTest, LimitInTheFirstRootRemovesTheRest) {
  write("one/a.php", "");
  write("one/b.php", "");
  write("one/c.php", "");
  write("two/d.php", "");
  scan(true);
  cfg.WebRootMaxFiles = 2;
  scan(true);
  EXPECT_EQ(web()->Files, 2);
  ASSERT_TRUE(pend());
  EXPECT_TRUE(pend()->Truncated);
  EXPECT_EQ(pend()->Removed, (std::vector<std::string>{tmp.Path("one/c.php"), tmp.Path("two/d.php")}));
  EXPECT_EQ(pend()->NRemoved, 2);
  EXPECT_FALSE(pend()->Added);
}

TEST_F(ScanWebNowTest, WalkWithoutDifferenceLeavesPendingAsItWas) {
  write("one/a.php", "");
  write("one/b.php", "");
  cfg.WebRootMaxFiles = 1;
  scan(true);
  scan(true);  // truncated again at the same file: no difference
  EXPECT_FALSE(pend());

  // Changes pending from two whole walks: one that found the file gone, one
  // that found it back; the last walked as the next real one will.
  const WebState walked = *prev();
  results.PublishWebWalk(WebScan{}, cfg.WebRoots, true);
  results.PublishWebWalk(WebScan{walked, false}, cfg.WebRoots, true);
  ASSERT_TRUE(pend());
  const WebChanges pending = *pend();
  scan(true);
  ASSERT_TRUE(pend());
  EXPECT_EQ(pend()->Added, pending.Added);
  EXPECT_EQ(pend()->NAdded, 1);
  EXPECT_EQ(pend()->Files, pending.Files);
  EXPECT_FALSE(pend()->Truncated);
}

TEST_F(ScanWebNowTest, CheckModeWritesNothing) {
  write("one/a.php", "");
  scan(false);
  EXPECT_TRUE(web() && web()->Baseline);
  EXPECT_FALSE(Lstat(tmp.Path("state")));
}

TEST_F(ScanWebNowTest, NoRootsDoesNothing) {
  cfg.WebRoots.clear();
  scan(true);
  EXPECT_FALSE(web());
  EXPECT_FALSE(prev());
  EXPECT_FALSE(Lstat(tmp.Path("state")));
}

TEST_F(ScanWebNowTest, LoadedStateIsComparedWith) {
  std::string kept = write("one/kept.php", "abc");
  std::string edited = write("one/edited.php", "abc");
  struct Case {
    const char* name;
    std::string state;  // empty: no state file
    bool baseline;
    int64_t added, changed, removed;
  } cases[] = {
      {"no file", "", true, 0, 0, 0},
      {"invalid", "{\"" + kept + "\":\"1700000000:3\",", true, 0, 0, 0},
      {"not strings", "{\"" + kept + "\":[1]}", true, 0, 0, 0},
      {"empty object", "{}", false, 2, 0, 0},
      {"stored walk",
       "{\"" + edited + "\":\"1700000000:2\",\"" + kept + "\":\"1700000000:3\",\"" + tmp.Path("one/old.php") +
           "\":\"1:1\"}",
       false, 0, 1, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScanResults fresh(statePath());
    (void)Remove(statePath());
    if (!tc.state.empty()) {
      ASSERT_TRUE(writeFileAtomic(statePath(), tc.state, 0600));
    }
    fresh.LoadWebState();
    ScanWebNow(cfg, "/proc", fresh, false);
    ASSERT_TRUE(fresh.WebRoot());
    EXPECT_EQ(fresh.WebRoot()->Baseline, tc.baseline);
    WebChanges pend = fresh.PendingWebChanges().value_or(WebChanges{});
    EXPECT_EQ(pend.NAdded, tc.added);
    EXPECT_EQ(pend.NChanged, tc.changed);
    EXPECT_EQ(pend.NRemoved, tc.removed);
  }
}

}  // namespace
}  // namespace agent
