#include "fs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using testing::ErrorOfKind;
using testing::ErrorText;
using ::testing::HasSubstr;
using testing::TempDir;

struct ReadBelowResult {
  std::string data;
  FileInfo info;
};

// At most max_bytes of the regular file relative below base, as the key
// reader opens it (the home held, each component below it without following
// a link), and fstat of what was read.
Result<ReadBelowResult> ReadBelow(const std::string& base, std::string_view relative, std::size_t max_bytes) {
  Result<HeldFile> dir = OpenTrustedDir(base);
  if (!dir) return Fail(dir.error());
  Result<HeldFile> file = OpenBelow(*dir, relative, OpenAs::kRegularFile);
  if (!file) return Fail(file.error());
  Result<std::string> data = ReadHeld(*file, max_bytes);
  if (!data) return Fail(data.error());
  return ReadBelowResult{std::move(*data), file->info};
}

TEST(ErrnoErrorTest, KindsAndText) {
  EXPECT_THAT(ErrnoError(ENOENT, "open /x"), ErrorText("open /x: no such file or directory"));
  EXPECT_THAT(ErrnoError(ENOENT, "open /x"), ErrorOfKind(ErrorKind::kNotFound));
  EXPECT_THAT(ErrnoError(ENOTDIR, "open /x/y"), ErrorOfKind(ErrorKind::kNotFound));
  EXPECT_THAT(ErrnoError(EACCES, "open /x"), ErrorOfKind(ErrorKind::kPermissionDenied));
  EXPECT_THAT(ErrnoError(EPERM, "open /x"), ErrorOfKind(ErrorKind::kPermissionDenied));
  EXPECT_THAT(ErrnoError(EIO, "read /x"), ErrorOfKind(ErrorKind::kOther));
  // Wrapping keeps the kind.
  EXPECT_THAT(ErrnoError(EACCES, "open /x").Wrap("config"), ErrorOfKind(ErrorKind::kPermissionDenied));
}

TEST(JoinPathTest, Joins) {
  EXPECT_EQ(JoinPath("/proc", "stat"), "/proc/stat");
  EXPECT_EQ(JoinPath("/", "etc/os-release"), "/etc/os-release");
  EXPECT_EQ(JoinPath("/tmp/x/", "/net/dev"), "/tmp/x/net/dev");
}

TEST(ReadFileTest, ReadsWholeFilesAndProcFiles) {
  TempDir dir;
  std::string big(100'000, 'x');
  EXPECT_EQ(ReadFile(dir.Write("big", big)).value(), big);
  EXPECT_EQ(ReadFile(dir.Write("empty", "")).value(), "");
  // /proc files report a size of 0 but have content.
  EXPECT_THAT(ReadFile("/proc/self/status").value(), HasSubstr("Pid:"));
}

TEST(ReadFileTest, Failures) {
  TempDir dir;
  EXPECT_THAT(ReadFile(dir.Path("missing")), ErrorOfKind(ErrorKind::kNotFound));
  EXPECT_THAT(ReadFile(dir.Path("missing")), ErrorText("open " + dir.Path("missing") + ": no such file or directory"));
  EXPECT_THAT(ReadFile(dir.Write("big", std::string(2000, 'x')), 1000), ErrorOfKind(ErrorKind::kTooLarge));
  // A device that never ends cannot exhaust memory.
  EXPECT_THAT(ReadFile("/dev/zero", 1 << 20), ErrorOfKind(ErrorKind::kTooLarge));
}

TEST(ReadKernelTableTest, ReadsWholeRegularFiles) {
  TempDir dir;
  // Full reads, then a short last one; and a file ending on a full read.
  for (std::size_t size : {0u, 100u, 16384u, 40'000u}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    EXPECT_EQ(ReadKernelTable(dir.Write("table", content)).value(), content);
  }
  EXPECT_THAT(ReadKernelTable(dir.Path("missing")), ErrorOfKind(ErrorKind::kNotFound));
  EXPECT_THAT(ReadKernelTable("/dev/zero", 1 << 20), ErrorOfKind(ErrorKind::kTooLarge));
}

// Listening sockets enough to spread the kernel's table over several reads:
// a read that ends one page of lines must not pass for the last.
TEST(ReadKernelTableTest, ReadsEveryPageOfTheSocketTable) {
  constexpr int kListeners = 120;  // 150 bytes a line: over four pages
  std::deque<UniqueFd> sockets;
  std::vector<std::string> locals;
  for (int i = 0; i < kListeners; i++) {
    int port = 0;
    UniqueFd& fd = sockets.emplace_back(testing::LoopbackSocket(1, port));
    if (fd.get() < 0) GTEST_SKIP() << "no loopback TCP sockets here: " << std::strerror(errno);
    // The kernel prints the address as the integer its bytes make here.
    char local[48];
    std::snprintf(local, sizeof local, "%08X:%04X 00000000:0000 0A", htonl(INADDR_LOOPBACK), port);
    locals.emplace_back(local);
  }
  Result<std::string> table = ReadKernelTable("/proc/net/tcp");
  if (!table && table.error().kind() == ErrorKind::kNotFound) GTEST_SKIP() << "no /proc/net/tcp here";
  ASSERT_TRUE(table.has_value());
  for (const std::string& local : locals) EXPECT_THAT(*table, HasSubstr(local));
}

TEST(ReadFileTest, PermissionDeniedIsItsOwnKind) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string secret = dir.Write("secret", "x", 0600);
  chmod(secret.c_str(), 0000);
  int kind = testing::RunUnprivileged([&] { return static_cast<int>(ReadFile(secret).error().kind()); });
  EXPECT_EQ(kind, static_cast<int>(ErrorKind::kPermissionDenied));
  kind = testing::RunUnprivileged([&] { return static_cast<int>(readSmall(secret, 10).error().kind()); });
  EXPECT_EQ(kind, static_cast<int>(ErrorKind::kPermissionDenied));
}

TEST(ReadSmallTest, ReadsAtMostTheLimit) {
  TempDir dir;
  std::string path = dir.Write("f", "0123456789");
  EXPECT_EQ(readSmall(path, 4).value(), "0123");
  EXPECT_EQ(readSmall(path, 100).value(), "0123456789");
  EXPECT_EQ(readSmall(path, 0).value(), "");
  EXPECT_THAT(readSmall(dir.Path("missing"), 10), ErrorOfKind(ErrorKind::kNotFound));
}

TEST(ReadSmallTest, RefusesFilesThatAreNotRegularWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir.Path("authorized_keys");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A named pipe without a writer would block an ordinary open forever.
  EXPECT_THAT(readSmall(fifo, 4096), ErrorOfKind(ErrorKind::kNotRegular));
  EXPECT_THAT(readSmall(fifo, 4096), ErrorText("open " + fifo + ": not a regular file"));
  EXPECT_THAT(readSmall(dir.path(), 4096), ErrorOfKind(ErrorKind::kNotRegular));
  EXPECT_THAT(readSmall("/dev/zero", 4096), ErrorOfKind(ErrorKind::kNotRegular));
  // A link to a regular file is followed.
  dir.Write("real", "key");
  EXPECT_EQ(readSmall(dir.Symlink(dir.Path("real"), "link"), 10).value(), "key");
}

// --- Reading below a held directory ---

TEST(ReadBelowTest, ReadsRegularFilesWithTheirStatus) {
  TempDir dir;
  dir.Write("home/a/.ssh/authorized_keys", "0123456789", 0640);
  const std::string home = dir.Path("home/a");
  auto got = ReadBelow(home, ".ssh/authorized_keys", 100);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->data, "0123456789");
  EXPECT_TRUE(got->info.IsRegular());
  EXPECT_EQ(got->info.mode & 07777, 0640u);
  EXPECT_EQ(got->info.uid, geteuid());
  EXPECT_EQ(got->info.nlink, 1u);
  EXPECT_EQ(ReadBelow(home, "./.ssh//authorized_keys", 4).value().data, "0123");
  ASSERT_EQ(link(dir.Path("home/a/.ssh/authorized_keys").c_str(), dir.Path("home/a/second").c_str()), 0);
  EXPECT_EQ(ReadBelow(home, "second", 100).value().info.nlink, 2u);
  // The base itself is trusted: a link there is followed.
  dir.Symlink(home, "home/b");
  EXPECT_EQ(ReadBelow(dir.Path("home/b"), ".ssh/authorized_keys", 100).value().data, "0123456789");
}

TEST(ReadBelowTest, RefusesLinksBelowTheBaseAndOtherTypes) {
  TempDir dir;
  dir.Write("secret/keys", "root only");
  dir.Write("home/a/real/keys", "mine");
  dir.Symlink(dir.Path("secret/keys"), "home/a/file-link");
  dir.Symlink("real/keys", "home/a/relative-link");
  dir.Symlink(dir.Path("secret"), "home/a/dir-link");
  dir.Symlink("missing", "home/a/dangling");
  ASSERT_EQ(mkfifo(dir.Path("home/a/fifo").c_str(), 0644), 0);
  const std::string home = dir.Path("home/a");
  struct Case {
    const char* relative;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"file-link", ErrorKind::kSymlink},
      {"relative-link", ErrorKind::kSymlink},
      {"dir-link/keys", ErrorKind::kSymlink},
      {"dangling", ErrorKind::kSymlink},
      {"fifo", ErrorKind::kNotRegular},
      {"real", ErrorKind::kNotRegular},
      {"missing", ErrorKind::kNotFound},
      {"real/keys/x", ErrorKind::kNotFound},
      {"missing/keys", ErrorKind::kNotFound},
      {"../a/real/keys", ErrorKind::kInvalid},
      {"", ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_THAT(ReadBelow(home, c.relative, 100), ErrorOfKind(c.kind));
  }
  EXPECT_THAT(ReadBelow(home, "file-link", 100), ErrorText("open " + home + "/file-link: a symbolic link"));
  EXPECT_THAT(ReadBelow(dir.Path("missing"), "keys", 100), ErrorOfKind(ErrorKind::kNotFound));

  // A directory as the last component: a link there is refused too.
  auto base = OpenTrustedDir(home);
  ASSERT_TRUE(base.has_value());
  EXPECT_THAT(OpenBelow(*base, "dir-link", OpenAs::kDirectory), ErrorOfKind(ErrorKind::kSymlink));
  EXPECT_THAT(OpenBelow(*base, "real/keys", OpenAs::kDirectory), ErrorOfKind(ErrorKind::kNotFound));
  auto real = OpenBelow(*base, "real", OpenAs::kDirectory);
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(real->info.IsDir());
  EXPECT_EQ(ReadHeld(OpenBelow(*real, "keys", OpenAs::kRegularFile).value(), 100).value(), "mine");
}

TEST(ReadBelowTest, ReadsWhatWasOpenedWhateverHappensToTheName) {
  TempDir dir;
  dir.Write("secret", "root only");
  dir.Write("home/keys", "mine");
  auto base = OpenTrustedDir(dir.Path("home"));
  ASSERT_TRUE(base.has_value());
  auto file = OpenBelow(*base, "keys", OpenAs::kRegularFile);
  ASSERT_TRUE(file.has_value());
  // The checks were made on this descriptor; a name swapped for a link
  // afterwards changes nothing of what is read.
  ASSERT_EQ(unlink(dir.Path("home/keys").c_str()), 0);
  dir.Symlink(dir.Path("secret"), "home/keys");
  EXPECT_EQ(ReadHeld(*file, 100).value(), "mine");
}

TEST(ReadBelowTest, PermissionsAsForOpeningByName) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  dir.Write("closed/keys", "x");
  chmod(dir.Path("closed").c_str(), 0700);
  dir.Write("search-only/keys", "searched");
  chmod(dir.Path("search-only").c_str(), 0711);
  dir.Write("open/keys", "x", 0600);
  int outcome = testing::RunUnprivileged([&] {
    auto base = OpenTrustedDir(dir.path());
    if (!base) return 8;
    auto searched = ReadBelow(dir.path(), "search-only/keys", 100);
    return (Is(ReadBelow(dir.path(), "closed/keys", 100).error(), ErrorKind::kPermissionDenied) ? 0 : 1) |
           (Is(ReadBelow(dir.path(), "open/keys", 100).error(), ErrorKind::kPermissionDenied) ? 0 : 2) |
           (searched && searched->data == "searched" ? 0 : 4);
  });
  EXPECT_EQ(outcome, 0);
}

TEST(ListHeldDirTest, ListsLikeListDirAndKeepsTheDescriptor) {
  TempDir dir;
  dir.Write("b", "x");
  dir.Mkdir("a");
  dir.Symlink("b", "c");
  auto held = OpenTrustedDir(dir.path(), DirUse::kList);
  ASSERT_TRUE(held.has_value());
  auto listed = ListHeldDir(*held);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[0].type, FileType::kDirectory);
  EXPECT_EQ((*listed)[2].type, FileType::kSymlink);
  EXPECT_EQ(ListHeldDir(*held).value().size(), 3u);  // a second listing starts afresh
  EXPECT_EQ(ReadHeld(OpenBelow(*held, "b", OpenAs::kRegularFile).value(), 10).value(), "x");
  // A directory held for lookups only cannot be listed, and says so.
  EXPECT_FALSE(ListHeldDir(OpenTrustedDir(dir.path()).value()).has_value());
}

TEST(ReadRegularFileTest, WholeRegularFilesOnly) {
  TempDir dir;
  const std::string file = dir.Write("state.json", "0123456789");
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string to_file = dir.Symlink(file, "to_file");
  const std::string to_device = dir.Symlink("/dev/zero", "to_device");
  struct Case {
    std::string path;
    Links links;
    std::size_t max;
    std::optional<ErrorKind> fails;  // none: the whole content
  } cases[] = {
      {file, Links::kFollow, 10, std::nullopt},
      {file, Links::kFollow, 9, ErrorKind::kTooLarge},
      {fifo, Links::kFollow, 100, ErrorKind::kNotRegular},
      {dir.path(), Links::kFollow, 100, ErrorKind::kNotRegular},
      {to_device, Links::kFollow, 100, ErrorKind::kNotRegular},
      {to_file, Links::kFollow, 100, std::nullopt},
      {to_file, Links::kRefuse, 100, ErrorKind::kNotRegular},
      {dir.Path("missing"), Links::kFollow, 100, ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> read = ReadRegularFile(c.path, c.max, c.links);
    if (c.fails) {
      EXPECT_THAT(read, ErrorOfKind(*c.fails));
    } else {
      EXPECT_EQ(read.value_or("?"), "0123456789");
    }
  }
  EXPECT_THAT(ReadRegularFile(fifo, 100), ErrorText("open " + fifo + ": not a regular file"));
}

TEST(ListDirTest, SortedByNameWithTypes) {
  TempDir dir;
  dir.Write("b", "");
  dir.Mkdir("a");
  dir.Symlink("b", "c");
  dir.Write(".hidden", "");
  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, ".hidden");
  EXPECT_EQ((*entries)[1].name, "a");
  EXPECT_EQ((*entries)[1].type, FileType::kDirectory);
  EXPECT_EQ((*entries)[2].type, FileType::kRegular);
  EXPECT_EQ((*entries)[3].type, FileType::kSymlink);
  EXPECT_THAT(ListDir(dir.Path("missing")), ErrorOfKind(ErrorKind::kNotFound));
}

TEST(StatTest, FollowsLinksOrNot) {
  TempDir dir;
  std::string file = dir.Write("file", "12345", 04755);
  std::string link = dir.Symlink("file", "link");
  auto followed = Stat(link);
  ASSERT_TRUE(followed.has_value());
  EXPECT_TRUE(followed->IsRegular());
  EXPECT_EQ(followed->size, 5);
  EXPECT_EQ(followed->mode & 07777, 04755u);
  auto itself = Lstat(link);
  ASSERT_TRUE(itself.has_value());
  EXPECT_TRUE(itself->IsSymlink());
  EXPECT_EQ(ReadLink(link).value(), "file");
  EXPECT_EQ(RealPath(link).value(), RealPath(file).value());
  EXPECT_THAT(Lstat(dir.Path("missing")), ErrorOfKind(ErrorKind::kNotFound));
  EXPECT_THAT(ReadLink(file), ErrorOfKind(ErrorKind::kOther));
}

TEST(WriteFileTest, CreatesWithModesAndRenames) {
  TempDir dir;
  mode_t old_mask = umask(022);
  std::string nested = dir.Path("state/spool");
  ASSERT_TRUE(MkdirAll(nested, 0700).has_value());
  ASSERT_TRUE(MkdirAll(nested, 0700).has_value());  // exists already: fine
  EXPECT_EQ(Stat(nested)->mode & 0777, 0700u);
  std::string tmp = JoinPath(nested, "a.tmp");
  ASSERT_TRUE(WriteFile(tmp, "first", 0600).has_value());
  EXPECT_EQ(Stat(tmp)->mode & 0777, 0600u);
  ASSERT_TRUE(WriteFile(tmp, "new", 0600).has_value());
  std::string final_path = JoinPath(nested, "a");
  ASSERT_TRUE(Rename(tmp, final_path).has_value());
  EXPECT_EQ(ReadFile(final_path).value(), "new");
  ASSERT_TRUE(Remove(final_path).has_value());
  EXPECT_THAT(Remove(final_path), ErrorOfKind(ErrorKind::kNotFound));
  // A file in the way of a directory.
  EXPECT_FALSE(MkdirAll(JoinPath(dir.Write("plain", ""), "sub"), 0700).has_value());
  umask(old_mask);
}

}  // namespace
}  // namespace agent
