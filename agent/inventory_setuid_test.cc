#include "inventory_setuid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SetuidTree;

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

TEST(ScanSetuidTest, MountsToSkipAreNotEntered) {
  // Below a root, a network or userspace file system may hang the walk.
  SetuidTree t;
  t.File("bin/prog", 04755);
  t.File("bin/remote/tool", 04755);
  WalkWatch watch;
  watch.SetSkipMounts({t.Path("bin/remote")});
  EXPECT_THAT(ScanSetuidRoots({t.Path("bin")}, kSetuidBudget, &watch).lines, ElementsAre(t.Line("bin/prog", "4755")));
  // A root that is such a mount itself is walked.
  watch.SetSkipMounts({t.Path("bin")});
  EXPECT_EQ(ScanSetuidRoots({t.Path("bin")}, kSetuidBudget, &watch).lines.size(), 2u);
}

}  // namespace
}  // namespace agent
