/*
 * Tests for the disk layer: parsing of mountinfo text into the kept disk mounts, the list of
 * remote mount points, octal unescaping, the point skip list, conversion of statfs counters, the
 * fill-rate tracker and a full sampling pass. Most tests are tables whose name fields say which
 * rule a row pins down, with SCOPED_TRACE naming the failing row. Mount tables are built by hand
 * with Line, and results are flattened by Describe so a table can spell out the expected mounts as
 * strings. sampleDisks runs against FakeStat, which returns DiskStat values by point, so no real
 * statfs is involved except in the Root and MissingPath tests.
 */
#include "disk.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::ErrorOfKind;
using ::agent::testing::ErrorText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 1 << 20 is 1048576 and 1 << 30 is 1073741824; both fit in int, so the shifts are done in int and
// then widened.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1 << 30;
constexpr int64_t kT0 = 1'700'000'000;  // Unix seconds of the first sample

// Mounts as "point|type|source", so that a table can spell out the result
// and a failure shows it.
std::vector<std::string> Describe(const std::vector<Mount>& mounts) {
  std::vector<std::string> out;
  for (const Mount& m : mounts) out.push_back(m.Point + "|" + m.FSType + "|" + m.Source);
  return out;
}

// A mountinfo line of the usual shape.
std::string Line(std::string_view numbers, std::string_view point, std::string_view type, std::string_view source) {
  // Fields follow the mountinfo layout: mount id, parent id, major:minor, root, mount point,
  // options, the "-" separator, type, source and super options. For example, Line("8:1", "/",
  // "ext4", "/dev/sda1") gives "30 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n".
  std::string line = "30 1 ";
  line.append(numbers).append(" / ").append(point).append(" rw,relatime - ");
  line.append(type).append(" ").append(source).append(" rw\n");
  return line;
}

// --- ParseMountInfo ---

TEST(ParseMountInfoTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  // Rows fix these rules. A /dev/ source is kept once whatever its device numbers, while other
  // sources (zfs, btrfs) merge only when the numbers match too. Of merged lines the shortest
  // decoded point wins, and the first wins a tie. Type matching is case-sensitive ("EXT4" is
  // dropped). The output is sorted by byte order: "/" < "/Data" < "/data-2" < "/data/x", since 'D'
  // (0x44) sorts before 'd' (0x64) and '-' (0x2D) before '/' (0x2F). In "length compared after
  // decoding", "/a\040b" is 7 bytes raw but 4 once decoded, so it beats the 6-byte "/abcde".
  const Case cases[] = {
      {"optional field does not matter",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n",
       {"/mnt2|ext3|/dev/root"}},
      {"several optional fields",
       "36 35 98:0 / /mnt rw shared:5 master:1 propagate_from:2 - xfs /dev/vdb rw\n",
       {"/mnt|xfs|/dev/vdb"}},
      {"no optional field, tabs between fields", "27\t1\t254:0\t/\t/\trw - ext4\t/dev/vda rw\n", {"/|ext4|/dev/vda"}},
      {"escaped point decoded, source left as written",
       Line("8:17", "/media/my\\040disk", "ext4", "/dev/my\\040sdb1"),
       {"/media/my disk|ext4|/dev/my\\040sdb1"}},
      {"bind mount kept once at the root",
       Line("8:1", "/", "ext4", "/dev/sda1") + Line("8:1", "/srv/data", "ext4", "/dev/sda1"),
       {"/|ext4|/dev/sda1"}},
      {"shorter point wins when it comes later",
       Line("8:1", "/srv/data", "ext4", "/dev/sda1") + Line("8:1", "/", "ext4", "/dev/sda1"),
       {"/|ext4|/dev/sda1"}},
      {"equal lengths: the first line wins",
       Line("8:1", "/bb", "ext4", "/dev/sda1") + Line("8:1", "/aa", "ext4", "/dev/sda1"),
       {"/bb|ext4|/dev/sda1"}},
      {"length compared after decoding",
       Line("8:1", "/abcde", "ext4", "/dev/sda1") + Line("8:1", "/a\\040b", "ext4", "/dev/sda1"),
       {"/a b|ext4|/dev/sda1"}},
      {"device node named by source alone",
       Line("8:1", "/a", "ext4", "/dev/sda1") + Line("9:9", "/b", "ext4", "/dev/sda1"),
       {"/a|ext4|/dev/sda1"}},
      {"two ZFS datasets",
       Line("0:50", "/tank/a", "zfs", "pool/a") + Line("0:51", "/tank/b", "zfs", "pool/b"),
       {"/tank/a|zfs|pool/a", "/tank/b|zfs|pool/b"}},
      {"same dataset bind-mounted",
       Line("0:50", "/tank/a", "zfs", "pool/a") + Line("0:50", "/srv", "zfs", "pool/a"),
       {"/srv|zfs|pool/a"}},
      {"same source, other numbers",
       Line("0:50", "/x", "btrfs", "pool") + Line("0:51", "/y", "btrfs", "pool"),
       {"/x|btrfs|pool", "/y|btrfs|pool"}},
      {"excluded types",
       Line("0:1", "/tmp", "tmpfs", "tmpfs") + Line("0:2", "/", "overlay", "overlay") +
           Line("0:3", "/nfs", "nfs4", "srv:/export") + Line("8:2", "/win", "fuseblk", "/dev/sdb2") +
           Line("8:3", "/EXT4", "EXT4", "/dev/sdb3") + Line("7:0", "/snapd", "squashfs", "/dev/loop0"),
       {}},
      {"ntfs3 and bcachefs kept",
       Line("8:4", "/win", "ntfs3", "/dev/sdc1") + Line("8:5", "/big", "bcachefs", "/dev/sdc2"),
       {"/big|bcachefs|/dev/sdc2", "/win|ntfs3|/dev/sdc1"}},
      {"every kept type",
       Line("1:1", "/1", "ext2", "a") + Line("1:1", "/2", "ext3", "b") + Line("1:1", "/3", "ext4", "c") +
           Line("1:1", "/4", "xfs", "d") + Line("1:1", "/5", "btrfs", "e") + Line("1:1", "/6", "zfs", "f") +
           Line("1:1", "/7", "f2fs", "g") + Line("1:1", "/8", "jfs", "h") + Line("1:1", "/9", "reiserfs", "i") +
           Line("1:1", "/A", "vfat", "j") + Line("1:1", "/B", "exfat", "k") + Line("1:1", "/C", "ntfs", "l") +
           Line("1:1", "/D", "hfsplus", "m") + Line("1:1", "/E", "ufs", "n"),
       {"/1|ext2|a", "/2|ext3|b", "/3|ext4|c", "/4|xfs|d", "/5|btrfs|e", "/6|zfs|f", "/7|f2fs|g", "/8|jfs|h",
        "/9|reiserfs|i", "/A|vfat|j", "/B|exfat|k", "/C|ntfs|l", "/D|hfsplus|m", "/E|ufs|n"}},
      {"excluded points, also when escaped",
       Line("8:1", "/var/lib/docker/overlay2/x", "ext4", "/dev/sda1") +
           Line("8:6", "/run/media/usb", "vfat", "/dev/sdd1") + Line("8:7", "/ru\\156", "ext4", "/dev/sdd2") +
           Line("8:8", "/running", "ext4", "/dev/sdd3"),
       {"/running|ext4|/dev/sdd3"}},
      {"sorted by point in byte order",
       Line("8:1", "/srv", "ext4", "/dev/sda1") + Line("8:2", "/data/x", "ext4", "/dev/sda2") +
           Line("8:3", "/", "ext4", "/dev/sda3") + Line("8:4", "/data-2", "ext4", "/dev/sda4") +
           Line("8:5", "/Data", "ext4", "/dev/sda5"),
       {"/|ext4|/dev/sda3", "/Data|ext4|/dev/sda5", "/data-2|ext4|/dev/sda4", "/data/x|ext4|/dev/sda2",
        "/srv|ext4|/dev/sda1"}},
      {"CR LF line ends and a final line without one",
       "27 1 8:1 / / rw - ext4 /dev/sda1 rw\r\n27 1 8:2 / /b rw - xfs /dev/sda2",
       {"/|ext4|/dev/sda1", "/b|xfs|/dev/sda2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ParseMountInfo(c.content)), c.want);
  }
}

TEST(RemoteMountPointsTest, NetworkAndUserspaceFileSystems) {
  const std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /srv/share rw - nfs4 fs1:/export rw\n"
      "31 22 0:41 / /mnt/win\\040share rw - cifs //nas/c rw\n"
      "32 22 0:42 / /home/bob/remote rw - fuse.sshfs bob@h: rw\n"
      "33 22 0:43 / /mnt/usb rw - fuseblk /dev/sdb1 rw\n"
      "34 22 0:44 / /tmp rw - tmpfs tmpfs rw\n"
      "35 22 0:45 / /mnt/p9 rw - 9p hostshare rw\n"
      "36 22 0:40 / /srv/share rw - nfs4 fs1:/export rw\n"  // mounted twice
      "bad line\n";
  // The expected list is decoded ("/mnt/win share"), in byte order, and holds /srv/share once
  // although it is mounted twice. The bad line adds nothing. fuseblk counts as remote here even
  // though ParseMountInfo leaves it out of the disks.
  EXPECT_THAT(RemoteMountPoints(table),
              ElementsAre("/home/bob/remote", "/mnt/p9", "/mnt/usb", "/mnt/win share", "/srv/share"));
  for (const char* type : {"nfs", "cifs", "smb3", "fuse", "fuse.glusterfs", "ceph", "9p"})
    EXPECT_TRUE(remoteType(type));
  // An empty type is not remote.
  for (const char* type : {"ext4", "xfs", "tmpfs", "overlay", "proc", ""}) EXPECT_FALSE(remoteType(type));
}

// The match respects path components: "/srv/shared/app" shares a string prefix with "/srv/share"
// but is not on it. The root holds every absolute path.
TEST(OnMountTest, ThePointAndBelowIt) {
  EXPECT_TRUE(OnMount("/srv/share", "/srv/share"));
  EXPECT_TRUE(OnMount("/srv/share/bin/app", "/srv/share"));
  EXPECT_TRUE(OnMount("/usr/bin/app", "/"));
  EXPECT_FALSE(OnMount("/srv/shared/app", "/srv/share"));
  EXPECT_FALSE(OnMount("/srv", "/srv/share"));
}

TEST(ParseMountInfoTest, BadLinesAreSkipped) {
  const std::string good = Line("8:1", "/", "ext4", "/dev/sda1");
  struct Case {
    const char* name;
    std::string line;
  };
  // Together the rows require a hyphen with a space after it as the separator (a tab after it
  // fails), at least five fields before it and both type and source after it. The binary row
  // passes length 8 so that its leading zero byte stays in the string instead of ending it.
  const Case cases[] = {
      {"empty line", "\n"},
      {"blank line", "  \t \n"},
      {"no separator", "27 1 8:2 / /b rw ext4 /dev/sda2 rw\n"},
      {"hyphen without spaces", "27 1 8:2 / /b rw -ext4 /dev/sda2 rw\n"},
      {"separator without space after", "27 1 8:2 / /b rw -\text4 /dev/sda2 rw\n"},
      {"four fields before the separator", "27 1 8:2 /b - ext4 /dev/sda2 rw\n"},
      {"nothing before the separator", " - ext4 /dev/sda2 rw\n"},
      {"one field after the separator", "27 1 8:2 / /b rw - ext4\n"},
      {"nothing after the separator", "27 1 8:2 / /b rw - \n"},
      {"binary noise", std::string("\x00\xff\\ - \\\n", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseMountInfo(c.line), IsEmpty());
    // A bad line neither stops the parse nor disturbs the lines around it.
    EXPECT_THAT(Describe(ParseMountInfo(c.line + good + c.line)), ElementsAre("/|ext4|/dev/sda1"));
  }
  // Empty content yields no mounts.
  EXPECT_THAT(ParseMountInfo(""), IsEmpty());
}

// An overlong line behaves unlike a bad line. A line of exactly kProcStatLineLimit bytes, line end
// included, is parsed. One byte more ends the parse: the padded line and the one after it are both
// lost, and only the line before it stays.
TEST(ParseMountInfoTest, LineLengthLimit) {
  const std::string first = Line("8:1", "/", "ext4", "/dev/sda1");
  const std::string last = Line("8:3", "/c", "ext4", "/dev/sda3");
  // A kept line padded in its super options to n bytes, line end included.
  auto padded = [](std::size_t n) {
    std::string line = "30 1 8:2 / /b rw - ext4 /dev/sda2 rw,";
    // The padding is n minus the prefix minus one byte for the "\n" added below, so the returned
    // line is exactly n bytes.
    line.append(n - line.size() - 1, 'x');
    return line + "\n";
  };
  EXPECT_THAT(Describe(ParseMountInfo(first + padded(kProcStatLineLimit) + last)),
              ElementsAre("/|ext4|/dev/sda1", "/b|ext4|/dev/sda2", "/c|ext4|/dev/sda3"));
  EXPECT_THAT(Describe(ParseMountInfo(first + padded(kProcStatLineLimit + 1) + last)), ElementsAre("/|ext4|/dev/sda1"));
}

// Checks invariants on the real mount table: every result has a kept type, no result is a skipped
// point, and points strictly increase, which also rules out duplicates.
TEST(ParseMountInfoTest, ThisMachine) {
  Result<std::string> content = ReadFile("/proc/self/mountinfo");
  ASSERT_TRUE(content.has_value()) << content.error().text();
  const std::set<std::string> kept = {"ext2",     "ext3", "ext4",  "xfs",  "btrfs", "zfs",      "f2fs",    "jfs",
                                      "reiserfs", "vfat", "exfat", "ntfs", "ntfs3", "bcachefs", "hfsplus", "ufs"};
  // Whether the root is a kept type here decides whether it must be listed
  // (it is on a disk-backed host, not inside an overlay container).
  bool root_kept = false;
  LineReader lines(*content, kProcStatLineLimit);
  std::string_view line;
  while (lines.Next(line)) {
    std::vector<std::string_view> f = Fields(line);
    auto sep = std::find(f.begin(), f.end(), "-");
    // f[4] is the mount point and sep[1] the type. The size and end checks keep short or
    // separator-less lines from being indexed.
    if (f.size() >= 5 && f[4] == "/" && sep != f.end() && sep + 1 != f.end() && kept.count(std::string(sep[1])))
      root_kept = true;
  }

  std::vector<Mount> mounts = ParseMountInfo(*content);
  for (std::size_t i = 0; i < mounts.size(); i++) {
    SCOPED_TRACE(mounts[i].Point);
    EXPECT_TRUE(kept.count(mounts[i].FSType));
    EXPECT_FALSE(skipMountPoint(mounts[i].Point));
    if (i > 0) {
      EXPECT_LT(mounts[i - 1].Point, mounts[i].Point);
    }
  }
  // "/" sorts before every other absolute path, so when the root is kept it must come first.
  if (root_kept) {
    ASSERT_FALSE(mounts.empty());
    EXPECT_EQ(mounts[0].Point, "/");
  }
}

// --- unescapeMount ---

TEST(UnescapeMountTest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Only a backslash followed by exactly three octal digits with a value up to 255 is decoded;
  // "\377" is the top value and "\400" is left as written. The decoded byte is never rescanned, so
  // "\134040" yields a backslash followed by a literal "040".
  const Case cases[] = {
      {"empty", "", ""},
      {"no backslash", "/srv/data", "/srv/data"},
      {"space", "/media/my\\040disk", "/media/my disk"},
      {"tab, newline, backslash", "\\011\\012\\134", "\t\n\\"},
      {"escape at the end", "/a\\040", "/a "},
      {"digits after an escape stay", "\\0401", " 1"},
      {"highest value", "\\377", "\xff"},
      {"zero byte", "a\\000b", std::string("a\0b", 3)},
      {"value over 255", "\\400", "\\400"},
      {"not octal", "a\\999b", "a\\999b"},
      {"eight is not octal", "\\048", "\\048"},
      {"two characters after", "ab\\04", "ab\\04"},
      {"lone backslash", "\\", "\\"},
      {"backslash at the end", "/x\\", "/x\\"},
      // The scan moves on by one, so a following backslash can start an escape.
      {"backslash before an escape", "\\\\040", "\\ "},
      {"escape of a backslash is not decoded again", "\\134040", "\\040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescapeMount(c.in), c.want);
  }
}

// --- skipMountPoint ---

TEST(SkipMountPointTest, Cases) {
  struct Case {
    const char* point;
    bool skip;
  };
  // Skipping matches whole components under each listed prefix ("/run/" yes, "/running" no;
  // "/var/lib/docker" yes, "/var/lib/dockerd" no). It is case-sensitive ("/Proc"), and a relative
  // or empty point is never skipped.
  const Case cases[] = {
      {"/proc", true},
      {"/proc/sys/fs/binfmt_misc", true},
      {"/sys", true},
      {"/sys/fs/cgroup", true},
      {"/dev", true},
      {"/dev/shm", true},
      {"/run", true},
      {"/run/media/usb", true},
      {"/run/", true},
      {"/snap", true},
      {"/snap/core/1", true},
      {"/var/lib/docker", true},
      {"/var/lib/docker/overlay2/abc/merged", true},
      {"/var/lib/containers/storage", true},
      {"/var/snap/lxd/common", true},
      {"/", false},
      {"", false},
      {"/running", false},
      {"/snapshots", false},
      {"/devices", false},
      {"/var/lib", false},
      {"/var/lib/dockerd", false},
      {"/home/run", false},
      {"run", false},
      {"/Proc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    EXPECT_EQ(skipMountPoint(c.point), c.skip);
  }
}

// --- statDisk ---

TEST(StatDiskTest, FromCounters) {
  struct Case {
    const char* name;
    StatfsFields in;
    uint64_t total, used, available;
    double used_pct, inodes_pct;
  };
  // In the "usual" row, total = 4096 * 1000 = 4096000, used = (1000 - 400) * 4096 = 2457600 and
  // available = 350 * 4096 = 1433600. used_pct is used over used plus available, 600 / 950 * 100,
  // so reserved blocks count in neither. inodes_pct is (100 - 25) / 100 = 75. Further rows show
  // that free counts above the totals clamp used to 0 and that a zero denominator gives 0, not a
  // division fault.
  const Case cases[] = {
      {"usual",
       {.bsize = 4096, .blocks = 1000, .bfree = 400, .bavail = 350, .files = 100, .ffree = 25},
       4096000,
       2457600,
       1433600,
       600.0 * 100 / 950,
       75},
      {"reserved blocks count as neither",
       {.bsize = 1024, .blocks = 100, .bfree = 5, .bavail = 0, .files = 8, .ffree = 8},
       102400,
       97280,
       0,
       100,
       0},
      {"more free than total blocks",
       {.bsize = 4096, .blocks = 100, .bfree = 150, .bavail = 150, .files = 10, .ffree = 5},
       409600,
       0,
       614400,
       0,
       50},
      {"nothing used, nothing available",
       {.bsize = 4096, .blocks = 100, .bfree = 100, .bavail = 0, .files = 10, .ffree = 0},
       409600,
       0,
       0,
       0,
       100},
      {"more free inodes than inodes",
       {.bsize = 512, .blocks = 2, .bfree = 1, .bavail = 1, .files = 10, .ffree = 11},
       1024,
       512,
       512,
       50,
       0},
      {"all zero", {}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskStat s = diskStatFrom(c.in);
    EXPECT_EQ(s.total, c.total);
    EXPECT_EQ(s.used, c.used);
    EXPECT_EQ(s.available, c.available);
    EXPECT_EQ(s.inodes, c.in.files);
    EXPECT_EQ(s.inodes_free, c.in.ffree);
    EXPECT_DOUBLE_EQ(s.used_pct, c.used_pct);
    EXPECT_DOUBLE_EQ(s.inodes_pct, c.inodes_pct);
  }
}

TEST(StatDiskTest, Root) {
  Result<DiskStat> s = statDisk("/");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_GT(s->total, 0u);
  EXPECT_LE(s->used, s->total);
  EXPECT_GE(s->used_pct, 0);
  EXPECT_LE(s->used_pct, 100);
}

// ErrnoError maps ENOENT to kNotFound and lowercases the first letter of the system text, which
// gives this message.
TEST(StatDiskTest, MissingPath) {
  testing::TempDir dir;
  std::string path = dir.Path("gone");
  Result<DiskStat> s = statDisk(path);
  EXPECT_THAT(s, ErrorOfKind(ErrorKind::kNotFound));
  EXPECT_THAT(s, ErrorText("statfs " + path + ": no such file or directory"));
}

// --- FillTracker ---

// A tracker fed n samples `step` seconds apart from kT0, the i-th with used(i).
FillTracker Fed(int n, int64_t step, const std::function<double(int)>& used) {
  FillTracker f = NewFillTracker();
  // Sample i lands at kT0 + i * step.
  for (int i = 0; i < n; i++) f.Add(kT0 + i * step, used(i));
  return f;
}

TEST(FillTrackerTest, New) {
  FillTracker f = NewFillTracker();
  // 21600 seconds is six hours. An empty tracker gives neither a rate nor a forecast.
  EXPECT_EQ(f.Window, 21600);
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.Rate(), std::nullopt);
  EXPECT_EQ(f.FullInHours(kGiB), std::nullopt);
}

TEST(FillTrackerTest, AddDropsSamplesOlderThanWindow) {
  struct Step {
    int64_t t;
    std::size_t size;
  };
  // At kT0 + 100000 every earlier sample is more than 21600 s older (the newest before it is 56800
  // s older), so only the new one is left.
  const Step steps[] = {
      {kT0, 1},          {kT0 + 21599, 2}, {kT0 + 21600, 3},  // the first is exactly Window old and stays
      {kT0 + 21601, 3},                                       // now it is one second older and goes
      {kT0 + 43200, 3},                                       // keeps kT0 + 21600 and kT0 + 21601
      {kT0 + 100000, 1},
  };
  FillTracker f = NewFillTracker();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t - kT0);
    f.Add(s.t, 1);
    EXPECT_EQ(f.size(), s.size);
  }
}

TEST(FillTrackerTest, Rate) {
  struct Case {
    const char* name;
    int n;
    int64_t step;  // seconds
    std::function<double(int)> used;
    std::optional<double> want;  // bytes per hour
  };
  // A rate needs at least ten samples spanning at least 1800 s. Nine samples fail however long the
  // span, and ten over 9 * 199 = 1791 s fail too. The 1800 s row gives 100 bytes per 200 s, which
  // is 1800 per hour. For "outlier at the end", indexes 0..10 have a mean of 5 and y has a mean of
  // 100, so the slope is 5 * 1100 / 110 = 50 bytes per 360 s, or 500 per hour. An outlier at index
  // 5 sits on the mean x and adds nothing to the slope.
  const Case cases[] = {
      {"nine samples over 80 minutes", 9, 600, [](int i) { return i * 100.0; }, std::nullopt},
      {"ten samples over 540 s", 10, 60, [](int i) { return i * 100.0; }, std::nullopt},
      {"ten samples over 1791 s", 10, 199, [](int i) { return i * 100.0; }, std::nullopt},
      {"ten samples over exactly 1800 s", 10, 200, [](int i) { return i * 100.0; }, 1800},
      {"growing", 31, 60, [](int i) { return 5.0 * kGiB + i * 1000.0; }, 60000},
      {"shrinking", 31, 60, [](int i) { return 5.0 * kGiB - i * 1000.0; }, -60000},
      {"constant", 31, 60, [](int) { return 5.0 * kGiB; }, 0},
      // Least squares, not the end points: one outlier tilts the line only a little.
      {"outlier in the middle", 11, 360, [](int i) { return i == 5 ? 1100.0 : 0.0; }, 0},
      {"outlier at the end", 11, 360, [](int i) { return i == 10 ? 1100.0 : 0.0; }, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> rate = Fed(c.n, c.step, c.used).Rate();
    ASSERT_EQ(rate.has_value(), c.want.has_value());
    // The sums of squares leave residues far below a byte per hour.
    if (c.want) {
      EXPECT_NEAR(*rate, *c.want, 1e-3 + 1e-9 * std::abs(*c.want));
    }
  }
}

TEST(FillTrackerTest, RateForgetsSamplesOutsideWindow) {
  // Fast growth for the first hour, then slow: after seven hours only the
  // slow part is inside the window.
  FillTracker f = Fed(7 * 60 + 1, 60, [](int i) { return i <= 60 ? i * 1e6 : 60e6 + (i - 60) * 1e3; });
  EXPECT_EQ(f.size(), 361u);
  ASSERT_TRUE(f.Rate().has_value());
  EXPECT_NEAR(*f.Rate(), 60e3, 1e-3);
}

TEST(FillTrackerTest, FullInHours) {
  struct Case {
    const char* name;
    double per_hour;  // growth of used bytes, samples half an hour apart
    uint64_t available;
    std::optional<double> want;
  };
  // The forecast is available divided by the hourly rate, for example 10 MiB / 1 MiB per hour =
  // 10. It is given only when growth is at least 1 MiB per hour, so a rate one byte lower, a
  // constant use or shrinking use gives none. An empty disk with growth gives 0.
  const Case cases[] = {
      {"1 MiB per hour", 1048576, 10 * kMiB, 10},
      {"just under 1 MiB per hour", 1048575, 10 * kMiB, std::nullopt},
      {"60 MiB per hour", 60.0 * kMiB, 600 * kMiB, 10},
      {"nothing available", 60.0 * kMiB, 0, 0},
      {"shrinking", -60.0 * kMiB, 600 * kMiB, std::nullopt},
      {"constant", 0, 600 * kMiB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillTracker f = Fed(10, 1800, [&](int i) { return kGiB + i * c.per_hour / 2; });
    std::optional<double> hours = f.FullInHours(c.available);
    ASSERT_EQ(hours.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*hours, *c.want);
    }
  }
  // Nine samples give no rate, so there is no forecast however fast use grows.
  EXPECT_EQ(Fed(9, 1800, [](int i) { return i * 1e9; }).FullInHours(kGiB), std::nullopt);
}

// --- sampleDisks ---

// statfs results by mount point; a point without one fails as a vanished mount.
class FakeStat {
 public:
  std::map<std::string, DiskStat> disks;

  StatDiskFn Fn() {
    return [this](const std::string& path) -> Result<DiskStat> {
      auto it = disks.find(path);
      // The error mirrors a vanished mount: ErrnoError with ENOENT and a "statfs <path>" context.
      if (it == disks.end()) return Fail(ErrnoError(ENOENT, "statfs " + path));
      return it->second;
    };
  }
};

// Total is fixed at 100 GiB and the percentages are passed in rather than derived, so they need
// not agree with used and available.
DiskStat Usage(uint64_t used, uint64_t available, double used_pct = 0, double inodes_pct = 0) {
  return DiskStat{.total = 100 * kGiB,
                  .used = used,
                  .available = available,
                  .inodes = 1000,
                  .inodes_free = 500,
                  .used_pct = used_pct,
                  .inodes_pct = inodes_pct};
}

std::vector<std::string> Keys(const std::map<std::string, FillTracker>& fill) {
  std::vector<std::string> keys;
  for (const auto& [point, tracker] : fill) keys.push_back(point);
  return keys;
}

TEST(SampleDisksTest, FirstSample) {
  const std::vector<Mount> mounts = {{"/data", "xfs", "/dev/sdb1"}, {"/", "ext4", "/dev/sda1"}};
  FakeStat stat;
  stat.disks["/data"] = Usage(3 * kGiB, 7 * kGiB, 49.96, 12.34);
  stat.disks["/"] = Usage(kGiB, 9 * kGiB, 49.94, 0.05);
  std::map<std::string, FillTracker> fill;
  fill["/old"] = NewFillTracker();

  DiskPass pass = sampleDisks(mounts, kT0, fill, stat.Fn());
  ASSERT_TRUE(pass.disks.has_value());
  ASSERT_EQ(pass.disks->size(), 2u);
  const DiskOut& data = (*pass.disks)[0];  // in the order of the mount list
  EXPECT_EQ(data.Mount, "/data");
  EXPECT_EQ(data.FS, "xfs");
  EXPECT_EQ(data.Total, 100 * kGiB);
  EXPECT_EQ(data.Used, 3 * kGiB);
  // Percentages are rounded to one decimal: 49.96 gives 50.0, 12.34 gives 12.3, 49.94 gives 49.9
  // and 0.05 gives 0.1.
  EXPECT_EQ(data.Pct, 50.0);
  EXPECT_EQ(data.InodesPct, 12.3);
  EXPECT_EQ(data.RateBPH, std::nullopt);
  EXPECT_EQ(data.FullInH, std::nullopt);
  const DiskOut& root = (*pass.disks)[1];
  EXPECT_EQ(root.Mount, "/");
  EXPECT_EQ(root.Pct, 49.9);
  EXPECT_EQ(root.InodesPct, 0.1);
  EXPECT_EQ(pass.max_pct, 50.0);  // of the rounded figures
  // Trackers are kept only for the points measured in this pass, so "/old" is dropped and each
  // measured point gets one sample.
  EXPECT_THAT(Keys(fill), ElementsAre("/", "/data"));
  EXPECT_EQ(fill["/"].size(), 1u);
}

TEST(SampleDisksTest, NoMountQualifies) {
  const std::vector<Mount> mounts = {{"/gone", "ext4", "/dev/sda1"}, {"/empty", "ext4", "/dev/sda2"}};
  FakeStat stat;
  stat.disks["/empty"] = DiskStat{};  // total 0
  std::map<std::string, FillTracker> fill;
  fill["/gone"] = NewFillTracker();
  fill["/gone"].Add(kT0, 1);

  // Neither mount counts (the statfs of /gone fails and /empty has total 0), so disks is nullopt
  // rather than an empty list, max_pct is 0 and the old history of /gone is cleared.
  DiskPass pass = sampleDisks(mounts, kT0 + 60, fill, stat.Fn());
  EXPECT_EQ(pass.disks, std::nullopt);
  EXPECT_EQ(pass.max_pct, 0);
  EXPECT_THAT(fill, IsEmpty());

  pass = sampleDisks({}, kT0 + 120, fill, stat.Fn());
  EXPECT_EQ(pass.disks, std::nullopt);
}

TEST(SampleDisksTest, FillRate) {
  struct Case {
    const char* name;
    int n;         // samples
    int64_t step;  // seconds apart
    std::function<uint64_t(int)> used;
    uint64_t available;
    std::optional<double> rate;  // RateBPH, within one byte
    std::optional<double> full_in_h;
  };
  // 1 MiB per minute is 60 MiB per hour, 62914560 bytes, so 600 MiB lasts 10.0 hours and 100 MiB
  // lasts 1.666..., reported as 1.7. In the 512 KiB row, 32768 bytes per 225 s is 524288 an hour
  // over a 2025 s span: the rate is shown but stays under the 1 MiB per hour needed for a
  // forecast.
  const Case cases[] = {
      {"ten samples a minute apart", 10, 60, [](int i) { return kGiB + i * kMiB; }, 600 * kMiB, std::nullopt,
       std::nullopt},
      {"1 MiB per minute", 31, 60, [](int i) { return kGiB + i * kMiB; }, 600 * kMiB, 62914560, 10.0},
      {"1 MiB per minute, rounded hours", 31, 60, [](int i) { return kGiB + i * kMiB; }, 100 * kMiB, 62914560, 1.7},
      {"512 KiB per hour", 10, 225, [](int i) { return kGiB + i * 32768; }, 600 * kMiB, 524288, std::nullopt},
      {"shrinking", 31, 60, [](int i) { return 10 * kGiB - i * kMiB; }, 600 * kMiB, -62914560, std::nullopt},
      {"constant", 31, 60, [](int) { return 10 * kGiB; }, 600 * kMiB, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStat stat;
    std::map<std::string, FillTracker> fill;
    DiskPass pass;
    for (int i = 0; i < c.n; i++) {
      stat.disks["/"] = Usage(c.used(i), c.available);
      pass = sampleDisks({{"/", "ext4", "/dev/sda1"}}, kT0 + i * c.step, fill, stat.Fn());
    }
    ASSERT_TRUE(pass.disks.has_value());
    ASSERT_EQ(pass.disks->size(), 1u);
    const DiskOut& d = pass.disks->front();
    ASSERT_EQ(d.RateBPH.has_value(), c.rate.has_value());
    if (c.rate) {
      EXPECT_NEAR(*d.RateBPH, *c.rate, 1);
      // The reported rate is a whole number of bytes per hour.
      EXPECT_EQ(*d.RateBPH, std::trunc(*d.RateBPH));
    }
    EXPECT_EQ(d.FullInH, c.full_in_h);
  }
}

// A failing statfs, a total of 0 and a point missing from the table all drop the point's history
// the same way.
TEST(SampleDisksTest, MissedSampleRestartsHistory) {
  struct Case {
    const char* name;
    std::function<void(FakeStat&, std::vector<Mount>&)> miss;
  };
  const Case cases[] = {
      {"statfs fails", [](FakeStat& s, std::vector<Mount>&) { s.disks.erase("/srv"); }},
      {"total 0", [](FakeStat& s, std::vector<Mount>&) { s.disks["/srv"] = DiskStat{}; }},
      {"missing from the table", [](FakeStat&, std::vector<Mount>& m) { m.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Mount> mounts = {{"/", "ext4", "/dev/sda1"}, {"/srv", "xfs", "/dev/sdb1"}};
    FakeStat stat;
    std::map<std::string, FillTracker> fill;
    // Both mounts measured, /srv growing by 1 MiB per sample; then one
    // sample with `miss` applied.
    auto sample = [&](int i, bool missed) {
      stat.disks["/"] = Usage(kGiB, kGiB);
      stat.disks["/srv"] = Usage(kGiB + i * kMiB, kGiB);
      std::vector<Mount> m = mounts;
      if (missed) c.miss(stat, m);
      return sampleDisks(m, kT0 + i * 60, fill, stat.Fn());
    };
    DiskPass pass;
    for (int i = 0; i < 31; i++) pass = sample(i, false);
    ASSERT_EQ(pass.disks->size(), 2u);
    EXPECT_TRUE((*pass.disks)[1].RateBPH.has_value());

    // The missed sample: only the root is reported, and /srv's history goes.
    pass = sample(31, true);
    ASSERT_TRUE(pass.disks.has_value());
    ASSERT_EQ(pass.disks->size(), 1u);
    EXPECT_EQ(pass.disks->front().Mount, "/");
    EXPECT_THAT(Keys(fill), ElementsAre("/"));
    // The root kept all 32 samples, the missed pass included, because only /srv was missed.
    EXPECT_EQ(fill["/"].size(), 32u);

    // Back again, it starts from nothing.
    pass = sample(32, false);
    ASSERT_EQ(pass.disks->size(), 2u);
    // The new tracker for /srv holds one sample, so it has no rate yet, while the root keeps its
    // rate.
    EXPECT_EQ((*pass.disks)[1].RateBPH, std::nullopt);
    EXPECT_EQ(fill["/srv"].size(), 1u);
    EXPECT_TRUE((*pass.disks)[0].RateBPH.has_value());
  }
}

}  // namespace
}  // namespace agent
