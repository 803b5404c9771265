#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using testing::ErrorOfKind;
using testing::TempDir;

char TypeLetter(FileType type) {
  switch (type) {
    case FileType::kRegular: return 'f';
    case FileType::kDirectory: return 'd';
    case FileType::kSymlink: return 'l';
    case FileType::kOther: return 'o';
  }
  return '?';
}

// One line per visit: "depth type path-below-root", "!" after the type when
// the visit carries an error; the root's own line shows its whole path.
std::vector<std::string> Visits(const std::string& root,
                                const std::function<WalkStep(const WalkEntry&)>& also = nullptr) {
  std::vector<std::string> out;
  Walk(root, [&](const WalkEntry& e) {
    std::size_t below = root.size() + (root.back() == '/' ? 0 : 1);
    std::string rel = e.depth == 0 ? e.path : e.path.substr(below);
    EXPECT_EQ(e.depth == 0 ? e.path : e.path.substr(e.path.size() - e.name.size()), e.name);
    out.push_back(std::to_string(e.depth) + " " + TypeLetter(e.type) + (e.error ? "!" : "") + " " + rel);
    return also ? also(e) : WalkStep::kContinue;
  });
  return out;
}

int OpenFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) n++;
  closedir(dir);
  return n;
}

TEST(WalkTest, DepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir dir;
  dir.Write("b/z", "");
  dir.Write("b/c/x", "");
  dir.Write("a", "");
  dir.Write("B", "");
  dir.Mkdir("empty");
  dir.Symlink("b", "l");  // a link to a directory is not entered
  dir.Symlink("/nowhere", "dangling");
  mkfifo(dir.Path("p").c_str(), 0600);
  std::string root = dir.path();
  EXPECT_THAT(Visits(root), ElementsAre("0 d " + root, "1 f B", "1 f a", "1 d b", "2 d b/c", "3 f b/c/x", "2 f b/z",
                                        "1 l dangling", "1 d empty", "1 l l", "1 o p"));
  // A trailing "/" on the root is not doubled in the paths.
  EXPECT_THAT(Visits(root + "/"), ::testing::Contains("2 d b/c"));
}

TEST(WalkTest, RootsThatAreNotDirectories) {
  TempDir dir;
  std::string file = dir.Write("file", "");
  std::string link = dir.Symlink(dir.Mkdir("real"), "link");
  dir.Write("real/inside", "");
  EXPECT_THAT(Visits(file), ElementsAre("0 f " + file));
  EXPECT_THAT(Visits(link), ElementsAre("0 l " + link));

  std::vector<Error> errors;
  bool finished = Walk(dir.Path("missing"), [&](const WalkEntry& e) {
    if (e.error) errors.push_back(*e.error);
    EXPECT_EQ(e.dirfd, -1);
    return WalkStep::kContinue;
  });
  EXPECT_TRUE(finished);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ErrorOfKind(ErrorKind::kNotFound));
}

TEST(WalkTest, UnreadableDirectoryIsVisitedAgainWithError) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  dir.Write("locked/secret", "");
  dir.Write("z", "");
  chmod(dir.Path("locked").c_str(), 0000);
  std::string root = dir.path();
  int rc = testing::RunUnprivileged([&] {
    std::vector<std::string> want = {"0 d " + root, "1 d locked", "1 d! locked", "1 f z"};
    if (Visits(root) != want) return 1;
    // An unreadable root as well.
    std::string locked = root + "/locked";
    std::vector<std::string> want_root = {"0 d " + locked, "0 d! " + locked};
    if (Visits(locked) != want_root) return 2;
    bool denied = false;
    Walk(locked, [&](const WalkEntry& e) {
      denied = denied || (e.error && Is(*e.error, ErrorKind::kPermissionDenied));
      return WalkStep::kContinue;
    });
    return denied ? 0 : 3;
  });
  if (rc == -1) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(rc, 0);
}

TEST(WalkTest, SkipAndStop) {
  TempDir dir;
  dir.Write("a/inner", "");
  dir.Write("b/inner", "");
  dir.Write("c", "");
  std::string root = dir.path();
  EXPECT_THAT(Visits(root, [](const WalkEntry& e) { return e.name == "a" ? WalkStep::kSkip : WalkStep::kContinue; }),
              ElementsAre("0 d " + root, "1 d a", "1 d b", "2 f b/inner", "1 f c"));
  // kSkip on the root reads nothing.
  EXPECT_THAT(Visits(root, [](const WalkEntry&) { return WalkStep::kSkip; }), ElementsAre("0 d " + root));

  int seen = 0;
  bool finished = Walk(root, [&](const WalkEntry& e) {
    seen++;
    return e.name == "inner" ? WalkStep::kStop : WalkStep::kContinue;
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(seen, 3);  // root, a, a/inner
}

TEST(WalkTest, EntriesVanishingMidWalk) {
  TempDir dir;
  dir.Write("a", "");
  dir.Write("b", "");
  dir.Write("c/x", "");
  std::string root = dir.path();
  std::vector<std::string> lstat_failures;
  auto visits = Visits(root, [&](const WalkEntry& e) {
    if (e.name == "a") {
      unlink(dir.Path("b").c_str());
      unlink(dir.Path("c/x").c_str());
      rmdir(dir.Path("c").c_str());
    }
    if (e.depth > 0 && !e.error && !LstatAt(e)) lstat_failures.push_back(std::string(e.name));
    return WalkStep::kContinue;
  });
  // Listed before they went: visited, their status fails, the directory cannot be opened.
  EXPECT_THAT(visits, ElementsAre("0 d " + root, "1 f a", "1 f b", "1 d c", "1 d! c"));
  EXPECT_THAT(lstat_failures, ElementsAre("b", "c"));
}

TEST(WalkTest, LstatAtDescribesTheEntryItself) {
  TempDir dir;
  dir.Write("sub/prog", "", 0755);
  chmod(dir.Path("sub/prog").c_str(), 04755);
  dir.Symlink("prog", "sub/link");
  std::vector<std::pair<std::string, mode_t>> modes;
  Walk(dir.path(), [&](const WalkEntry& e) {
    auto info = LstatAt(e);
    EXPECT_TRUE(info.has_value()) << e.path;
    if (info) modes.emplace_back(std::string(e.name), info->mode);
    return WalkStep::kContinue;
  });
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_TRUE(S_ISDIR(modes[0].second));
  EXPECT_EQ(modes[2].first, "link");
  EXPECT_TRUE(S_ISLNK(modes[2].second));
  EXPECT_EQ(modes[3].first, "prog");
  EXPECT_EQ(modes[3].second, S_IFREG | 04755);
}

TEST(WalkTest, LstatAtNeverLooksUpTheWholePath) {
  // An entry whose name no local file system holds, as a userspace one may
  // list it, below a directory that is now a link: its status comes from the
  // held directory or not at all, never from a lookup through the link.
  TempDir dir;
  dir.Write("elsewhere/" + std::string(200, 'n'), "");
  dir.Mkdir("held");
  dir.Symlink(dir.Path("elsewhere"), "now-a-link");
  UniqueFd held(open(dir.Path("held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  const std::string name = std::string(200, 'n') + "/" + std::string(100, 'x');
  const std::string path = dir.Path("now-a-link/" + std::string(200, 'n'));
  EXPECT_FALSE(LstatAt(WalkEntry{path, name, FileType::kRegular, 1, held.get(), nullptr}).has_value());
}

TEST(WalkTest, NamesWithNewlinesAndInvalidUtf8) {
  TempDir dir;
  dir.Write("a\nb", "");
  dir.Write("\xff\xfe", "");
  dir.Write("plain", "");
  dir.Write("\xc3\xa9t\xc3\xa9", "");
  std::string root = dir.path();
  EXPECT_THAT(Visits(root),
              ElementsAre("0 d " + root, "1 f a\nb", "1 f plain", "1 f \xc3\xa9t\xc3\xa9", "1 f \xff\xfe"));
}

TEST(WalkTest, HundredThousandEntries) {
  TempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  constexpr int kFiles = 100'000;
  for (int i = 0; i < kFiles; i++) {
    std::string name = "f" + std::to_string(i * 7919 % kFiles);
    int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
  }
  close(fd);
  int count = 0;
  std::string prev;
  bool ordered = true;
  Walk(dir.path(), [&](const WalkEntry& e) {
    if (e.depth == 1) {
      ordered = ordered && prev < e.name;
      prev = e.name;
    }
    count++;
    return WalkStep::kContinue;
  });
  EXPECT_EQ(count, kFiles + 1);
  EXPECT_TRUE(ordered);
}

// A chain root/d/d/.../d with a file "z" beside every `every`-th "d", built
// and removed through descriptors because its paths are longer than the
// system allows.
class DeepTree {
 public:
  DeepTree(const std::string& root, int levels, int every = 1) : root_(root) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; i++) {
      if (i % every == 0) close(openat(fd, "z", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      mkdirat(fd, "d", 0755);
      int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    if (fd >= 0) close(fd);
  }
  ~DeepTree() {
    // Down to the bottom, then up through "..", removing one level at a time.
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    while (fd >= 0) {
      int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      if (next < 0) break;
      close(fd);
      fd = next;
    }
    struct stat root {};
    stat(root_.c_str(), &root);
    while (fd >= 0) {
      struct stat here {};
      fstat(fd, &here);
      unlinkat(fd, "z", 0);
      if (here.st_ino == root.st_ino && here.st_dev == root.st_dev) break;
      int up = openat(fd, "..", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = up;
      if (fd >= 0) unlinkat(fd, "d", AT_REMOVEDIR);
    }
    if (fd >= 0) close(fd);
  }

 private:
  std::string root_;
};

TEST(WalkTest, DeepNestingWithBoundedDescriptors) {
  TempDir dir;
  constexpr int kLevels = 3000;
  DeepTree tree(dir.path(), kLevels, 100);
  int before = OpenFds();
  int most = 0, dirs = 0, errors = 0, deepest = 0;
  std::vector<int> file_depths;
  bool finished = Walk(dir.path(), [&](const WalkEntry& e) {
    if (e.depth % 100 == 0) most = std::max(most, OpenFds());
    deepest = std::max(deepest, e.depth);
    if (e.error) errors++;
    if (e.type == FileType::kDirectory) dirs++;
    if (e.type == FileType::kRegular) {
      file_depths.push_back(e.depth);
      EXPECT_TRUE(LstatAt(e).has_value());
    }
    return WalkStep::kContinue;
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(dirs, kLevels + 1);
  EXPECT_EQ(deepest, kLevels);
  EXPECT_LE(most - before, 40);
  // Each "z" comes after its sibling's subtree, so the deepest first: coming
  // back up through the levels that gave up their descriptors loses nothing.
  std::vector<int> want;
  for (int depth = kLevels - 99; depth >= 1; depth -= 100) want.push_back(depth);
  EXPECT_EQ(file_depths, want);
}

// More names than one listing holds (a flooded /tmp): a directory of 40,000,
// below 35 levels so that its descriptor is given up while its
// subdirectories are walked. Every entry comes once, in byte order, with the
// subdirectories' contents right after them, and a stop in a later window
// ends the walk there.
TEST(WalkTest, DirectoryLargerThanAListingComesWholeAndInOrder) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 35; i++) deep += "/d";
  ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
  std::vector<std::string> want;
  constexpr int kFiles = 40000;
  for (int i = 0; i < kFiles; i++) {
    // Names whose creation order is not their byte order.
    const std::string name = "f" + std::to_string((i * 7919) % kFiles);
    UniqueFd fd(open((deep + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    want.push_back(name);
  }
  // Directories among the files, in different windows, each with one file.
  for (const std::string sub : {"f10000x", "f30000x", "g"}) {
    ASSERT_EQ(mkdir((deep + "/" + sub).c_str(), 0755), 0);
    UniqueFd fd(open((deep + "/" + sub + "/inner").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    want.push_back(sub);
    want.push_back(sub + "/inner");
  }
  std::sort(want.begin(), want.end());

  std::vector<std::string> seen;
  const std::string prefix = deep + "/";
  bool errors = false;
  Walk(dir.path(), [&](const WalkEntry& e) {
    errors |= e.error != nullptr;
    if (e.path.size() > prefix.size() && e.path.compare(0, prefix.size(), prefix) == 0) {
      seen.push_back(e.path.substr(prefix.size()));
    }
    return WalkStep::kContinue;
  });
  EXPECT_FALSE(errors);
  EXPECT_EQ(seen.size(), want.size());
  EXPECT_TRUE(seen == want) << "first difference at "
                            << std::mismatch(seen.begin(), seen.end(), want.begin(), want.end()).first - seen.begin();

  std::size_t visited = 0;
  const bool finished = Walk(deep, [&](const WalkEntry& e) {
    return e.depth == 1 && ++visited == 30000 ? WalkStep::kStop : WalkStep::kContinue;
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(visited, 30000u);
}

// Listings far smaller than their directories, down a stack deeper than the
// directories that keep their descriptors: 40 levels, each of `files` names
// and a subdirectory "f149~" among them that holds the next level. Every
// level is entered while its parent still holds a window, so the deeper
// windows are the floor's, down to a single name when names are long.
TEST(WalkTest, SmallListingsOnADeepStackComeWholeAndInOrder) {
  struct Case {
    std::size_t listing_bytes;
    std::size_t name_len;
    int files;
  };
  for (const Case& c : {Case{4096, 4, 300}, Case{64, 255, 30}}) {
    SCOPED_TRACE(c.listing_bytes);
    TempDir dir;
    constexpr int kLevels = 40;
    std::vector<std::string> names;
    for (int i = 0; i < c.files; i++) {
      char number[16];
      std::snprintf(number, sizeof number, "f%03d", (i * 7) % c.files);  // not created in byte order
      names.push_back(number + std::string(c.name_len - 4, 'x'));
    }
    const std::string sub = "f149~";  // sorts among the names
    std::string rel;
    for (int level = 0; level < kLevels; level++) {
      ASSERT_EQ(mkdir(dir.Path(rel + sub).c_str(), 0755), 0);
      for (const std::string& name : names) {
        UniqueFd fd(open(dir.Path(rel + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_GE(fd.get(), 0);
      }
      rel += sub + "/";
    }
    std::vector<std::string> sorted = names;
    sorted.push_back(sub);
    std::sort(sorted.begin(), sorted.end());
    // The visits of one level and, in place of its subdirectory, those below.
    std::function<void(int, const std::string&, std::vector<std::string>&)> expect =
        [&](int level, const std::string& above, std::vector<std::string>& out) {
          for (const std::string& name : sorted) {
            const bool is_sub = name == sub && level + 1 < kLevels;
            out.push_back(std::to_string(level + 1) + (is_sub || name == sub ? " d " : " f ") + above + name);
            if (is_sub) expect(level + 1, above + name + "/", out);
          }
        };
    const std::string root = dir.path();
    std::vector<std::string> want = {"0 d " + root};
    expect(0, "", want);

    EXPECT_TRUE(Visits(root) == want);
    std::vector<std::string> seen;
    WalkWithin(c.listing_bytes, root, [&](const WalkEntry& e) {
      std::string line = e.depth == 0 ? e.path : e.path.substr(root.size() + 1);
      seen.push_back(std::to_string(e.depth) + " " + TypeLetter(e.type) + (e.error ? "!" : "") + " " + line);
      return WalkStep::kContinue;
    });
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_TRUE(seen == want) << "first difference at "
                              << std::mismatch(seen.begin(), seen.end(), want.begin(), want.end()).first - seen.begin();
  }
}

TEST(WalkTest, DeepDirectoryMovedAwayMidWalk) {
  TempDir dir;
  constexpr int kLevels = 100;
  DeepTree tree(dir.path(), kLevels);
  std::vector<int> file_depths;
  bool moved = false;
  Walk(dir.path(), [&](const WalkEntry& e) {
    if (!moved && e.depth == 60) {
      // Moves the directory at depth 40 out from under its parent: going back up
      // through its ".." would reach the root instead.
      std::string from = dir.path();
      for (int i = 0; i < 40; i++) from += "/d";
      moved = rename(from.c_str(), dir.Path("moved").c_str()) == 0;
    }
    if (e.type == FileType::kRegular) file_depths.push_back(e.depth);
    return WalkStep::kContinue;
  });
  ASSERT_TRUE(moved);
  // The held directories carry on; those left through the moved one are given up.
  std::vector<int> want;
  for (int depth = kLevels; depth >= 41; depth--) want.push_back(depth);
  for (int depth = 40; depth >= 1; depth--) {
    if (depth <= 32) want.push_back(depth);  // the 32 directories that keep their descriptors
  }
  EXPECT_EQ(file_depths, want);
}

}  // namespace
}  // namespace agent
