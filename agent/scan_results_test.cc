/*
 * Drives ScanResults straight from the test thread, with no scan worker: each test publishes scans
 * itself and checks the copies the reads hand out. A WalkWatch abandoned before the publish makes
 * that publish find the scan given up on, so it must change nothing. The tests cover the setuid
 * list and its gaps, MarkStuck lasting until a scan of that kind finishes, and web-root changes
 * taken exactly once while the state file keeps the older walk until SaveWebState.
 */
#include "scan_results.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::StderrCapture;

using ::testing::ElementsAre;
using ::testing::Optional;
using testing::TempDir;

// A finished walk that found these files, all with one fingerprint.
WebScan Walk(const std::vector<std::string>& paths, bool truncated = false) {
  std::vector<WebState::File> files;
  // Every file gets the same fingerprint, which the state file shows as "1:1", so two of these
  // walks differ only in which paths they hold.
  for (const std::string& path : paths) files.push_back({path, 1, 1});
  return WebScan{WebState(files), truncated};
}

TEST(ScanResultsTest, SetuidListAndItsGapsAreTheLatestFinishedScans) {
  ScanResults results("");
  EXPECT_FALSE(results.Setuid());  // no scan has finished yet

  StderrCapture captured;
  // Two unfinished roots make the scan incomplete and are logged joined with ", "; the cut of 2
  // becomes setuidCut.
  results.PublishSetuid(SetuidScan{{"/usr/bin/su 4755 uid=0"}, {"/tmp", "/var/tmp"}, 2});
  EXPECT_THAT(captured.Text(),
              ::testing::HasSubstr("setuid scan cut at its entry budget, not finished: /tmp, /var/tmp\n"));
  EXPECT_THAT(results.Setuid(), Optional(ElementsAre("/usr/bin/su 4755 uid=0")));
  ScanGaps gaps = results.Gaps();
  EXPECT_TRUE(gaps.setuidIncomplete);
  EXPECT_EQ(gaps.setuidCut, 2u);
  EXPECT_FALSE(gaps.webIncomplete);

  // A scan the watcher gave up on changes nothing, however it ended.
  WalkWatch stuck;
  // Once Abandon succeeds, Finish fails inside PublishSetuid, so the publish returns before
  // touching anything.
  ASSERT_TRUE(stuck.Abandon());
  results.PublishSetuid(SetuidScan{}, &stuck);
  EXPECT_THAT(results.Setuid(), Optional(ElementsAre("/usr/bin/su 4755 uid=0")));
  EXPECT_TRUE(results.Gaps().setuidIncomplete);

  WalkWatch watch;
  results.PublishSetuid(SetuidScan{}, &watch);
  // A finished scan with no unfinished roots also clears setuidIncomplete and resets the cut to 0.
  EXPECT_THAT(results.Setuid(), Optional(ElementsAre()));  // found none: empty, not null
  gaps = results.Gaps();
  EXPECT_FALSE(gaps.setuidIncomplete);
  EXPECT_EQ(gaps.setuidCut, 0u);
}

TEST(ScanResultsTest, StuckMarksItsKindIncompleteUntilOneFinishes) {
  ScanResults results("");
  results.MarkStuck(false);
  EXPECT_TRUE(results.Gaps().setuidIncomplete);
  EXPECT_FALSE(results.Gaps().webIncomplete);
  results.MarkStuck(true);
  EXPECT_TRUE(results.Gaps().webIncomplete);

  WalkWatch stuck;
  ASSERT_TRUE(stuck.Abandon());
  // The abandoned walk returns early, so webIncomplete stays set and no summary exists yet.
  results.PublishWebWalk(Walk({"/var/www/a.php"}), {"/var/www"}, false, &stuck);
  EXPECT_TRUE(results.Gaps().webIncomplete);
  EXPECT_FALSE(results.WebRoot());
  // Without a watch the walk counts as finished, which clears webIncomplete but leaves the setuid
  // flag alone.
  results.PublishWebWalk(Walk({"/var/www/a.php"}), {"/var/www"}, false);
  EXPECT_FALSE(results.Gaps().webIncomplete);
  EXPECT_TRUE(results.Gaps().setuidIncomplete);  // the other kind is still stuck

  results.PublishSetuid(SetuidScan{});
  EXPECT_FALSE(results.Gaps().setuidIncomplete);
}

TEST(ScanResultsTest, WebChangesAreTakenOnceAndSavedOnlyWhenSafe) {
  TempDir tmp;
  const std::string path = tmp.Path("state/webroot.json");
  ScanResults results(path);
  // With no earlier walk this one is the baseline: nothing is pending, so persist writes it at
  // once.
  results.PublishWebWalk(Walk({"/var/www/a.php"}), {"/var/www"}, true);
  std::optional<WebRootOut> web = results.WebRoot();
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->Baseline);
  EXPECT_THAT(web->Roots, ElementsAre("/var/www"));
  EXPECT_EQ(web->Files, 1);
  const std::string baseline = R"({"/var/www/a.php":"1:1"})";
  EXPECT_EQ(ReadFile(path).value_or(""), baseline);

  // The new b.php is pending, so the write is skipped and the file keeps the baseline.
  results.PublishWebWalk(Walk({"/var/www/a.php", "/var/www/b.php"}), {"/var/www"}, true);
  EXPECT_EQ(ReadFile(path).value_or(""), baseline);  // b.php is not reported yet
  ASSERT_TRUE(results.PendingWebChanges());
  EXPECT_EQ(results.PendingWebChanges()->NAdded, 1);  // looking does not take

  // Taking moves the changes out and keeps this walk's encoding in webUnsaved_, which still blocks
  // writing.
  std::optional<WebChanges> taken = results.TakeWebChanges();
  ASSERT_TRUE(taken);
  EXPECT_THAT(taken->Added, Optional(ElementsAre("/var/www/b.php")));
  EXPECT_FALSE(results.TakeWebChanges());
  EXPECT_FALSE(results.PendingWebChanges());
  EXPECT_EQ(ReadFile(path).value_or(""), baseline);  // until the report carrying it is safe

  // Writes the walk that the taken changes came from.
  results.SaveWebState();
  EXPECT_EQ(ReadFile(path).value_or(""), R"({"/var/www/a.php":"1:1","/var/www/b.php":"1:1"})");

  // The next run compares with what was saved.
  ScanResults next(path);
  next.LoadWebState();
  // Compared with the loaded state, a.php is missing; persist is false, so the file stays as
  // saved.
  next.PublishWebWalk(Walk({"/var/www/b.php"}), {"/var/www"}, false);
  EXPECT_FALSE(next.WebRoot()->Baseline);
  ASSERT_TRUE(next.PendingWebChanges());
  EXPECT_THAT(next.PendingWebChanges()->Removed, Optional(ElementsAre("/var/www/a.php")));
}

}  // namespace
}  // namespace agent
