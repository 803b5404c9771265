#include "security_setuid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector.h"
#include "config.h"
#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// A fixture directory by its resolved path, since the scan reports resolved paths.
class SetuidTree {
 public:
  std::string Root() const { return RealPath(dir_.path()).value(); }
  std::string Path(std::string_view rel) const { return Root() + "/" + std::string(rel); }
  // A file with the given mode, set after creation so that the umask and the
  // kernel's clearing of set-ID bits on write cannot interfere.
  std::string File(std::string_view rel, mode_t mode) const {
    std::string path = dir_.Write(rel, "#!/bin/sh\n", 0700);
    chmod(path.c_str(), mode);
    return Path(rel);
  }
  std::string Line(std::string_view rel, std::string_view mode) const {
    return Path(rel) + " " + std::string(mode) + " uid=" + std::to_string(geteuid());
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

TEST(ScanSetuidTest, ListsRegularFilesWithSetIdBits) {
  SetuidTree t;
  t.File("bin/suid", 04755);
  t.File("bin/sgid", 02755);
  t.File("bin/all", 07755);
  t.File("bin/exec-only", 04100);
  t.File("bin/plain", 0755);
  t.File("bin/sticky", 01755);
  t.dir().Mkdir("bin/sgid-dir", 02755);
  t.File("bin/sgid-dir/inner", 04711);
  t.dir().Symlink("suid", "bin/link-to-suid");
  mkfifo(t.Path("bin/fifo").c_str(), 0600);
  chmod(t.Path("bin/fifo").c_str(), 04600);
  t.File("tmp/dropped", 04755);

  EXPECT_THAT(ScanSetuid({t.Path("bin"), t.Path("tmp")}, kSetuidBudget),
              ElementsAre(t.Line("bin/all", "7755"), t.Line("bin/exec-only", "4100"), t.Line("bin/sgid", "2755"),
                          t.Line("bin/sgid-dir/inner", "4711"), t.Line("bin/suid", "4755"),
                          t.Line("tmp/dropped", "4755")));
}

TEST(ScanSetuidTest, RootsAreResolvedAndWalkedOnce) {
  SetuidTree t;
  t.File("usr/sbin/prog", 04755);
  t.File("usr/sbin/sub/other", 02755);
  t.dir().Symlink("usr/sbin", "sbin");
  // A link to a directory inside a root is not followed either.
  t.dir().Symlink("..", "usr/sbin/sub/up");
  std::vector<std::string> want = {t.Line("usr/sbin/prog", "4755"), t.Line("usr/sbin/sub/other", "2755")};
  EXPECT_EQ(ScanSetuid({t.Path("sbin"), t.Path("missing"), t.Path("usr/sbin"), t.Path("usr/sbin/")}, kSetuidBudget),
            want);
  // A root inside another root's tree lists nothing twice.
  EXPECT_EQ(ScanSetuid({t.Path("usr"), t.Path("usr/sbin")}, kSetuidBudget), want);
  EXPECT_THAT(ScanSetuid({t.Path("missing")}, kSetuidBudget), IsEmpty());
  // A root that is itself a set-ID file is listed.
  EXPECT_THAT(ScanSetuid({t.Path("sbin/prog")}, kSetuidBudget), ElementsAre(t.Line("usr/sbin/prog", "4755")));
}

TEST(ScanSetuidTest, FilesUpToNineLevelsBelowTheRoot) {
  SetuidTree t;
  std::string eight = "1/2/3/4/5/6/7/8";
  t.File(eight + "/found", 04755);
  t.File(eight + "/9/missed", 04755);
  EXPECT_THAT(ScanSetuid({t.Root()}, kSetuidBudget), ElementsAre(t.Line(eight + "/found", "4755")));
  // The depth counts from the root, wherever the root is.
  EXPECT_THAT(ScanSetuid({t.Path("1")}, kSetuidBudget),
              ElementsAre(t.Line(eight + "/9/missed", "4755"), t.Line(eight + "/found", "4755")));
}

TEST(ScanSetuidTest, BudgetEndsTheWholeScanAndKeepsSortedLines) {
  SetuidTree t;
  t.File("z/s", 04755);  // walked first, sorted last
  t.File("a/s", 04755);
  t.File("a/t", 04755);
  t.File("m/s", 04755);
  std::vector<std::string> roots = {t.Path("z"), t.Path("a"), t.Path("m")};
  struct Case {
    std::size_t budget;
    std::vector<std::string> want;
  };
  // Visits in order: z, z/s, a, a/s, a/t, m, m/s; every one counts, the roots too.
  std::vector<Case> cases = {
      {0, {}},
      {1, {}},
      {2, {t.Line("z/s", "4755")}},
      {4, {t.Line("a/s", "4755"), t.Line("z/s", "4755")}},
      {6, {t.Line("a/s", "4755"), t.Line("a/t", "4755"), t.Line("z/s", "4755")}},
      {7, {t.Line("a/s", "4755"), t.Line("a/t", "4755"), t.Line("m/s", "4755"), t.Line("z/s", "4755")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(ScanSetuid(roots, c.budget), c.want);
  }
}

TEST(ScanSetuidTest, UnreadableDirectoriesAreSkippedUncounted) {
  SetuidTree t;
  chmod(t.dir().path().c_str(), 0755);
  t.dir().Mkdir("locked", 0755);
  t.File("locked/hidden", 04755);
  t.File("open", 04755);
  chmod(t.Path("locked").c_str(), 0000);
  std::string root = t.Root();
  std::vector<std::string> want = {t.Line("open", "4755")};
  int rc = testing::RunUnprivileged([&] {
    // root, locked and open count; the failed read of locked does not.
    if (ScanSetuid({root}, 3) != want) return 1;
    return ScanSetuid({root}, 2).empty() ? 0 : 2;
  });
  if (rc == -1) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(rc, 0);
}

TEST(ScanSetuidNowTest, KeepsTheSmallestLinesAndAnEmptyListWhenNoneAreFound) {
  SetuidTree t;
  // Walked second but sorted first, so the cut must come after sorting.
  for (int i = 0; i < 300; i++) t.File("b/f" + std::to_string(1000 + i), 04755);
  for (int i = 0; i < 300; i++) t.File("a/f" + std::to_string(1000 + i), 02755);
  auto c = NewCollector("test", DefaultConfig());
  WalkWatch first;
  scanSetuidInto(*c, {t.Path("b"), t.Path("a")}, {}, kSetuidBudget, first);
  std::vector<std::string> all = ScanSetuid({t.Path("b"), t.Path("a")}, kSetuidBudget);
  ASSERT_EQ(all.size(), 600u);
  {
    std::lock_guard<std::mutex> lock(c->mu);
    ASSERT_TRUE(c->setuid.has_value());
    EXPECT_EQ(*c->setuid, std::vector<std::string>(all.begin(), all.begin() + kMaxSetuidLines));
    EXPECT_EQ(c->setuid->back(), t.Line("b/f1199", "4755"));
  }
  EXPECT_EQ(c->setuidCut, 100u);

  // The same cut when the first names come from a temporary root, which has a budget of its own.
  WalkWatch split;
  scanSetuidInto(*c, {t.Path("b")}, {t.Path("a")}, kSetuidBudget, split);
  {
    std::lock_guard<std::mutex> lock(c->mu);
    EXPECT_EQ(*c->setuid, std::vector<std::string>(all.begin(), all.begin() + kMaxSetuidLines));
  }
  EXPECT_EQ(c->setuidCut, 100u);

  WalkWatch second;
  scanSetuidInto(*c, {t.Path("missing")}, {}, kSetuidBudget, second);
  EXPECT_EQ(c->setuidCut, 0u);
  std::lock_guard<std::mutex> lock(c->mu);
  ASSERT_TRUE(c->setuid.has_value());
  EXPECT_THAT(*c->setuid, IsEmpty());
}

TEST(ScanSetuidNowTest, EachTemporaryRootHasABudgetOfItsOwn) {
  SetuidTree t;
  t.File("bin/prog", 04755);
  // A flood of files sorted before a set-user-ID file in one temporary root.
  for (int i = 0; i < 50; i++) t.File("tmp/a" + std::to_string(100 + i), 0644);
  t.File("tmp/zz", 04755);
  t.File("vartmp/suid", 04755);
  t.File("shm/suid", 02755);
  auto c = NewCollector("test", DefaultConfig());
  const std::vector<std::string> temp = {t.Path("tmp"), t.Path("vartmp"), t.Path("shm")};

  WalkWatch cut;
  ::testing::internal::CaptureStderr();
  scanSetuidInto(*c, {t.Path("bin")}, temp, 20, cut);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "setuid scan cut at its entry budget, not finished: " + t.Path("tmp") + "\n");
  {
    std::lock_guard<std::mutex> lock(c->mu);
    EXPECT_THAT(*c->setuid,
                ElementsAre(t.Line("bin/prog", "4755"), t.Line("shm/suid", "2755"), t.Line("vartmp/suid", "4755")));
  }
  c->privileges = {.read_others = true, .trace_others = true};
  c->cfg.WebRoots = {"/var/www"};
  EXPECT_THAT(c->Skipped(), ElementsAre("setuid_scan_incomplete"));

  // A later scan that finishes clears it.
  WalkWatch whole;
  scanSetuidInto(*c, {t.Path("bin")}, temp, 1000, whole);
  EXPECT_THAT(c->Skipped(), IsEmpty());
  std::lock_guard<std::mutex> lock(c->mu);
  EXPECT_EQ(c->setuid->size(), 4u);
}

TEST(ScanSetuidNowTest, AbandonedScanPublishesNothing) {
  SetuidTree t;
  t.File("bin/prog", 04755);
  auto c = NewCollector("test", DefaultConfig());
  WalkWatch watch;
  EXPECT_TRUE(watch.Abandon());
  scanSetuidInto(*c, {t.Path("bin")}, {}, kSetuidBudget, watch);
  std::lock_guard<std::mutex> lock(c->mu);
  EXPECT_FALSE(c->setuid.has_value());
}

TEST(ScanSetuidTest, MountsToSkipAreNotEntered) {
  // Below a root, a network or userspace file system may hang the walk.
  SetuidTree t;
  t.File("bin/prog", 04755);
  t.File("bin/remote/tool", 04755);
  WalkWatch watch;
  watch.skipMounts = {t.Path("bin/remote")};
  EXPECT_THAT(ScanSetuidRoots({t.Path("bin")}, kSetuidBudget, &watch).lines, ElementsAre(t.Line("bin/prog", "4755")));
  // A root that is such a mount itself is walked.
  watch.skipMounts = {t.Path("bin")};
  EXPECT_EQ(ScanSetuidRoots({t.Path("bin")}, kSetuidBudget, &watch).lines.size(), 2u);
}

TEST(ScanSetuidNowTest, ScansTheHostRoots) {
  auto c = NewCollector("test", DefaultConfig());
  c->ScanSetuidNow();
  std::lock_guard<std::mutex> lock(c->mu);
  ASSERT_TRUE(c->setuid.has_value());
  EXPECT_LE(c->setuid->size(), kMaxSetuidLines);
  EXPECT_TRUE(std::is_sorted(c->setuid->begin(), c->setuid->end()));
  // Roots that are links (such as /bin on a merged /usr) show resolved paths only.
  for (std::string_view root : setuidRoots) {
    auto info = Lstat(std::string(root));
    if (!info || !info->IsSymlink()) continue;
    for (const std::string& line : *c->setuid) EXPECT_FALSE(line.starts_with(std::string(root) + "/")) << line;
  }
}

}  // namespace
}  // namespace agent
