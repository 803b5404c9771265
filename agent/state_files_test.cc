/*
 * Tests writeFileAtomic. Directories it creates get 0700, the file gets the given mode, and no
 * ".tmp" is left behind. An existing directory keeps its mode, and a failure leaves the target as
 * it was.
 */
#include "state_files.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::PermBits;
using ::agent::testing::TempDir;

TEST(WriteFileAtomicTest, CreatesDirectoriesAndFile) {
  TempDir tmp;
  const std::string path = tmp.Path("a/b/state.json");
  ASSERT_TRUE(writeFileAtomic(path, "{}", 0600));
  EXPECT_EQ(*ReadFile(path), "{}");
  EXPECT_EQ(PermBits(path), 0600u);
  EXPECT_EQ(PermBits(tmp.Path("a")), 0700u);
  EXPECT_EQ(PermBits(tmp.Path("a/b")), 0700u);
  EXPECT_FALSE(Stat(path + ".tmp"));
}

TEST(WriteFileAtomicTest, ReplacesFileAndLeavesDirectory) {
  TempDir tmp;
  tmp.Mkdir("web", 0755);
  const std::string path = tmp.Write("web/state.json", "old content, longer than the new");
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_EQ(PermBits(tmp.Path("web")), 0755u);
}

TEST(WriteFileAtomicTest, Failures) {
  TempDir tmp;
  const std::string file = tmp.Write("plain", "x");
  // The parent is a regular file, so creating the directory fails before anything is written.
  EXPECT_FALSE(writeFileAtomic(file + "/state.json", "{}", 0600));

  // The temporary name is taken by a directory: the target stays as it was.
  const std::string path = tmp.Write("d/state.json", "old");
  tmp.Mkdir("d/state.json.tmp");
  // The synced write cannot create its file where a directory stands, so the rename over the
  // target never happens.
  EXPECT_FALSE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(*ReadFile(path), "old");
}

}  // namespace
}  // namespace agent
