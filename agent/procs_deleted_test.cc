/*
 * Exercises ReplacedInPlace and SuspiciousDeleted through tables of cases. The fixture makes a
 * "host" directory inside a temporary directory and places files there with chosen modes and
 * modification times measured from kStart. Each case then calls ReplacedInPlace with host_ as the
 * root and a path as the host would see it. SCOPED_TRACE names each row so that a failure points
 * at its case. Tests that need root, or need to drop root, skip when they cannot.
 */
#include "procs_deleted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_support.h"

namespace agent {
namespace {

using testing::TempDir;

// Every placed file's time is an offset from kStart, and the same value is passed as startedUnix,
// so the offsets alone decide the time comparison.
constexpr int64_t kStart = 1'700'000'000;  // the process's start, Unix seconds
// Offsets are in nanoseconds so that a case can sit one nanosecond before a whole second.
constexpr int64_t kNs = 1'000'000'000;

// A host root under a temporary directory, with room beside it for what a
// path must not reach.
class ReplacedInPlaceTest : public ::testing::Test {
 protected:
  // Relies on dir_ being declared before host_, so the directory exists when Mkdir runs.
  ReplacedInPlaceTest() : host_(dir_.Mkdir("host")) {}

  // A regular file, modified offset_ns after kStart (an hour by default).
  // Paths here are relative to the temporary directory, not the host root.
  void Place(std::string_view relative, mode_t mode, int64_t offset_ns = 3600 * kNs) {
    dir_.Write(relative, "new build", mode);
    Touch(relative, offset_ns);
  }
  // Sets the modification time of whatever is at the path, a link itself included.
  void Touch(std::string_view relative, int64_t offset_ns = 3600 * kNs) {
    // Example: offset -1 gives at = kStart·kNs − 1, which splits into tv_sec kStart − 1 and
    // tv_nsec 999999999, a time in the second before the start.
    int64_t at = kStart * kNs + offset_ns;
    timespec times[2] = {{at / kNs, at % kNs}, {at / kNs, at % kNs}};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself, so the link case fails on its type
    // rather than on its age.
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << relative;
  }

  TempDir dir_;
  std::string host_;
};

TEST_F(ReplacedInPlaceTest, WhatIsAtThePath) {
  Place("host/srv/app/bin/server", 0755);
  // Offset 0 makes tv_sec equal kStart, which passes the >= comparison.
  Place("host/srv/app/bin/same-second", 0755, 0);
  Place("host/srv/app/bin/second-before", 0755, -kNs);
  Place("host/srv/app/bin/just-before", 0755, -1);
  Place("host/srv/app/bin/exec-only", 0100);
  Place("host/srv/app/bin/plain", 0644);
  // Group and others may execute but the owner may not, which shows that only S_IXUSR counts.
  Place("host/srv/app/bin/others-exec", 0011);
  dir_.Mkdir("host/srv/app/bin/dir", 0755);
  Touch("host/srv/app/bin/dir");
  ASSERT_EQ(mkfifo(dir_.Path("host/srv/app/bin/fifo").c_str(), 0755), 0);
  Touch("host/srv/app/bin/fifo");
  // The link points at a file that would pass, so a true result here would mean the link was
  // followed.
  dir_.Symlink("server", "host/srv/app/bin/link");
  Touch("host/srv/app/bin/link");

  struct Case {
    const char* name;
    std::string_view path;
    bool want;
    bool otherUid = false;  // the process runs as someone other than the file's owner
  };
  const Case cases[] = {
      {"replaced, newer than the process", "/srv/app/bin/server", true},
      {"copied in the second the process started", "/srv/app/bin/same-second", true},
      {"a second older than the process", "/srv/app/bin/second-before", false},
      {"a nanosecond older, in the second before", "/srv/app/bin/just-before", false},
      {"executable by its owner only", "/srv/app/bin/exec-only", true},
      {"not executable", "/srv/app/bin/plain", false},
      {"executable by group and others, not its owner", "/srv/app/bin/others-exec", false},
      {"a process of another user", "/srv/app/bin/server", false, true},
      {"nothing at the path", "/srv/app/bin/gone", false},
      {"nothing at the directory", "/srv/old/bin/server", false},
      {"a directory", "/srv/app/bin/dir", false},
      {"a named pipe", "/srv/app/bin/fifo", false},
      {"a link to a replaced file", "/srv/app/bin/link", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding one guarantees a uid other than the one that owns every placed file.
    uid_t uid = c.otherUid ? geteuid() + 1 : geteuid();
    EXPECT_EQ(ReplacedInPlace(host_, c.path, uid, kStart), c.want);
  }
}

TEST_F(ReplacedInPlaceTest, WhereThePathLeads) {
  for (const char* relative : {"host/srv/app/bin/server", "host/tmp/x", "host/var/tmp/x", "host/dev/shm/x",
                               "host/run/shm/x", "host/memfd:x", "host/tmpfiles/x"}) {
    Place(relative, 0755);
  }
  // Both links lead into the real app directory, so only the refusal to follow links makes these
  // cases false.
  dir_.Symlink("app", "host/srv/current");
  // An absolute target is still refused, because O_NOFOLLOW rejects the link before it is
  // resolved.
  dir_.Symlink(host_ + "/srv/app", "host/srv/absolute");
  Place("outside/x", 0755);

  struct Case {
    const char* name;
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {"below the host root", "/srv/app/bin/server", true},
      {"/tmp/", "/tmp/x", false},
      {"/var/tmp/", "/var/tmp/x", false},
      {"/dev/shm/", "/dev/shm/x", false},
      {"/run/shm/", "/run/shm/x", false},
      {"an anonymous memory file", "/memfd:x", false},
      {"a directory whose name starts like tmp", "/tmpfiles/x", true},
      {"a relative path into tmp", "tmp/x", false},
      {"through a relative link to a directory", "/srv/current/bin/server", false},
      {"through an absolute link to a directory", "/srv/absolute/bin/server", false},
      {"climbing out of the host root", "/../outside/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplacedInPlace(host_, c.path, geteuid(), kStart), c.want);
  }
}

TEST_F(ReplacedInPlaceTest, OwnerOfTheFile) {
  // Giving a file to another user needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  Place("host/srv/app/bin/server", 0755);
  ASSERT_EQ(lchown(dir_.Path("host/srv/app/bin/server").c_str(), 4242, 4242), 0);
  EXPECT_TRUE(ReplacedInPlace(host_, "/srv/app/bin/server", 4242, kStart));
  EXPECT_FALSE(ReplacedInPlace(host_, "/srv/app/bin/server", 0, kStart));
}

TEST_F(ReplacedInPlaceTest, UnreadableMetadata) {
  // Opens the temporary directory so that the unprivileged child can search down to the host root.
  chmod(dir_.path().c_str(), 0755);
  Place("host/srv/open/server", 0755);
  Place("host/srv/locked/server", 0755);
  if (geteuid() == 0) {
    // The child below runs as uid 65534, so it must own the files it checks.
    for (const char* relative : {"host/srv/open/server", "host/srv/locked/server"}) {
      ASSERT_EQ(lchown(dir_.Path(relative).c_str(), 65534, 65534), 0);
    }
  }
  // With no search permission on locked, the child cannot stat server inside it, so its metadata
  // is unreadable; root would bypass this, hence the dropped privileges.
  ASSERT_EQ(chmod(dir_.Path("host/srv/locked").c_str(), 0000), 0);
  std::string host = host_;
  int rc = testing::RunUnprivileged([&] {
    // Distinct return codes tell which of the two checks failed.
    if (!ReplacedInPlace(host, "/srv/open/server", geteuid(), kStart)) return 1;
    if (ReplacedInPlace(host, "/srv/locked/server", geteuid(), kStart)) return 2;
    return 0;
  });
  // A result of -1 is taken to mean privileges could not be dropped.
  if (rc == -1) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(rc, 0);
}

// --- SuspiciousDeleted ---

TEST(SuspiciousDeletedTest, Cases) {
  struct Case {
    std::string exe;
    bool want;
  };
  // The suffix must match exactly at the end, so a trailing blank or upper case means not deleted.
  const Case cases[] = {
      {"/usr/sbin/nginx (deleted)", false},  // a package upgrade
      {"/lib64/ld-linux.so (deleted)", false},
      {"/var/lib/docker/overlay2/a/x (deleted)", false},
      {"/home/bob/x (deleted)", true},
      {"/root/x (deleted)", true},
      {"/tmp/x (deleted)", true},
      {"/memfd:x (deleted)", true},
      {"/memfd: (deleted)", true},
      {"/usrx/bin/a (deleted)", true},  // prefixes end in a slash
      {"/USR/bin/a (deleted)", true},   // and compare case-sensitively
      {"/home/bob/x", false},           // not deleted
      {"/home/bob/x (deleted) ", false},
      {"/home/bob/x (DELETED)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(SuspiciousDeleted(c.exe), c.want);
  }
}

}  // namespace
}  // namespace agent
