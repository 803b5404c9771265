#include "inventory_cron.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::OpenToOthers;
using ::agent::testing::RunUnprivileged;
using ::agent::testing::Same;
using ::agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- ParseCrontab ---

TEST(ParseCrontabTest, NormalisesLines) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"collapses white space",
       "  */5 *  \t* * *  root   /usr/bin/run  --now \n",
       {"/etc/cron.d/x: */5 * * * * root /usr/bin/run --now"}},
      {"comments and blank lines", "# header\n   \t# indented\n \t \n\n#\n", {}},
      {"no interpretation",
       "MAILTO=ops@example.com\n@reboot /bin/start\nx #not a comment\n",
       {"/etc/cron.d/x: MAILTO=ops@example.com", "/etc/cron.d/x: @reboot /bin/start",
        "/etc/cron.d/x: x #not a comment"}},
      {"carriage returns and last line",
       "1 * * * * a\r\n2 * * * * b",
       {"/etc/cron.d/x: 1 * * * * a", "/etc/cron.d/x: 2 * * * * b"}},
      {"same line twice stays for the reader", "a\na\n", {"/etc/cron.d/x: a", "/etc/cron.d/x: a"}},
      {"unicode white space",
       "0\u00a0*\u3000*\v*\f* a\u2003b\u0085c\u2028d\u202fe\u205ff\u1680g\u200ah\u2029i\r\n",
       {"/etc/cron.d/x: 0 * * * * a b c d e f g h i"}},
      {"unicode white space before a comment", "\u00a0\u2000# not a job\n", {}},
      // Only whole characters are white space: a cut sequence, an invalid byte
      // and U+200B (no white space) stay in the word.
      {"bytes that are no white space", "a\xc2 b\xff\u200b c\n", {"/etc/cron.d/x: a\xc2 b\xff\u200b c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCrontab(c.content, "/etc/cron.d/x"), c.want);
  }
}

TEST(ParseCrontabTest, RedactsSecretsBeforeCutting) {
  EXPECT_THAT(ParseCrontab("0 3 * * * root mysqldump -uroot -pSECRET shop > /b/shop.sql\n"
                           "PGPASSWORD=hunter2\n"
                           "*/5 * * * * curl -s https://deploy:t0ps3cret@ci.example.com/hook\n",
                           "/etc/crontab"),
              ElementsAre("/etc/crontab: 0 3 * * * root mysqldump -uroot -p*** shop > /b/shop.sql",
                          "/etc/crontab: PGPASSWORD=***",
                          "/etc/crontab: */5 * * * * curl -s https://deploy:***@ci.example.com/hook"));

  // A password across the cut is replaced whole: cut first, the URL would
  // lose its "@" and no longer look like one with credentials.
  std::string line = std::string(250, 'x') + " curl https://deploy:" + std::string(40, 's') + "@ci.example.com/hook";
  std::vector<std::string> got = ParseCrontab(line, "/etc/crontab");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "/etc/crontab: " + std::string(250, 'x') + " curl https://deploy:***@ci.example.\u2026");
}

TEST(ParseCrontabTest, CutsLongEntriesAtCharacterBoundary) {
  const std::string prefix = "/etc/crontab: ";  // 14 bytes
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exactly 300 bytes", std::string(286, 'a'), prefix + std::string(286, 'a')},
      {"301 bytes", std::string(287, 'a'), prefix + std::string(286, 'a') + "\u2026"},
      // The euro sign takes bytes 299 to 301: the cut moves back to 299.
      {"inside a character", std::string(285, 'a') + "\u20ac" + "tail", prefix + std::string(285, 'a') + "\u2026"},
      {"character ends at the cut", std::string(283, 'a') + "\u20ac" + "tail",
       prefix + std::string(283, 'a') + "\u20ac\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got = ParseCrontab(c.line + "\n", "/etc/crontab");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    EXPECT_LE(got[0].size(), 303u);
  }
}

TEST(ParseCrontabTest, ProgramForm) {
  struct Case {
    const char* name;
    std::string label, content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"system crontab keeps the user column",
       "/etc/cron.d/backup",
       "0 3 * * * root /usr/local/bin/backup --password hunter2 --to s3://b\n",
       {"/etc/cron.d/backup: 0 3 * * * root /usr/local/bin/backup"}},
      {"user crontab has none; assignments before the command dropped",
       "/var/spool/cron/crontabs/alice",
       "@daily FOO=1 /home/alice/sync.sh --token abc\n*/5 * * * * /home/alice/job --token abc\n",
       {"/var/spool/cron/crontabs/alice: @daily /home/alice/sync.sh",
        "/var/spool/cron/crontabs/alice: */5 * * * * /home/alice/job"}},
      {"@ schedule with a user and several assignments",
       "/etc/crontab",
       "@reboot  root\tA=1 _B2= /opt/start --key k\n",
       {"/etc/crontab: @reboot root /opt/start"}},
      {"a word with = that is no assignment is the program",
       "/var/spool/cron/bob",
       "0 * * * * ./deploy=prod --token abc\n",
       {"/var/spool/cron/bob: 0 * * * * ./deploy=prod"}},
      {"environment line redacted whole",
       "/etc/cron.d/x",
       "OPTS=-v --password hunter2 -a -b -c -d -e\n",
       {"/etc/cron.d/x: OPTS=-v --password *** -a -b -c -d -e"}},
      {"no command: redacted whole",
       "/var/spool/cron/bob",
       "@reboot TOKEN=abc\n0 3 * * *\n",
       {"/var/spool/cron/bob: @reboot TOKEN=***", "/var/spool/cron/bob: 0 3 * * *"}},
      {"comments still skipped", "/etc/crontab", "# 0 3 * * * root /bin/x --password p\n\n", {}},
      {"program redacted",
       "/var/spool/cron/bob",
       "@daily /srv/password=hunter2 -x\n",
       {"/var/spool/cron/bob: @daily /srv/password=***"}},
      {"a broken schedule cannot carry a secret",
       "/etc/cron.d/x",
       "--password hunter2 * * * root /bin/x y\n",
       {"/etc/cron.d/x: --password *** * * * root /bin/x"}},
      {"standard input after % is no part of the program",
       "/var/spool/cron/bob",
       "0 1 * * * mail%hunter2 -s x\n",
       {"/var/spool/cron/bob: 0 1 * * * mail"}},
      {"cut to 300 bytes",
       "/etc/crontab",
       "@daily root /" + std::string(400, 'p') + " -x\n",
       {"/etc/crontab: @daily root /" + std::string(273, 'p') + "\u2026"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCrontab(c.content, c.label, CommandLineForm::kProgram), c.want);
  }
}

// --- ReadCrontabs ---

class ReadCrontabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenToOthers(dir_);
    dir_.Write("etc/crontab", "17 * * * * root run-parts /etc/cron.hourly\nSHELL=/bin/sh\n");
    dir_.Write("etc/cron.d/backup", "0 2 * * * root /usr/local/bin/backup\n0 2 * * * root /usr/local/bin/backup\n");
    dir_.Write("etc/cron.d/zz-same", "SHELL=/bin/sh\n");
    dir_.Write("etc/cron.d/.placeholder", "* * * * * root /hidden\n");
    dir_.Symlink(dir_.Path("etc/cron.d/backup"), "etc/cron.d/link");
    dir_.Write("etc/cron.d/sub/inner", "* * * * * root /inner\n");
    ASSERT_EQ(mkfifo(dir_.Path("etc/cron.d/pipe").c_str(), 0644), 0);
    dir_.Write("var/spool/cron/crontabs/alice", "@daily /home/alice/clean\n", 0600);
    dir_.Write("var/spool/cron/bob", "@hourly /home/bob/sync\n", 0600);
  }

  std::vector<std::string> Expected() const {
    return {"/etc/cron.d/backup: 0 2 * * * root /usr/local/bin/backup",
            "/etc/cron.d/zz-same: SHELL=/bin/sh",
            "/etc/crontab: 17 * * * * root run-parts /etc/cron.hourly",
            "/etc/crontab: SHELL=/bin/sh",
            "/var/spool/cron/bob: @hourly /home/bob/sync",
            "/var/spool/cron/crontabs/alice: @daily /home/alice/clean"};
  }

  TempDir dir_;
};

TEST_F(ReadCrontabsTest, ReadsRegularFilesOfTheCronDirectories) {
  Readout got = ReadCrontabs(dir_.path());
  EXPECT_EQ(got.entries, Expected());
  EXPECT_THAT(got.unreadable, IsEmpty());
  // A root given with a trailing "/" labels the same way.
  EXPECT_EQ(ReadCrontabs(dir_.path() + "/").entries, Expected());
}

TEST_F(ReadCrontabsTest, ProgramFormByLabel) {
  dir_.Write("var/spool/cron/crontabs/carol", "@daily /home/carol/run --token abc\n");
  std::vector<std::string> want = Expected();
  want[2] = "/etc/crontab: 17 * * * * root run-parts";
  want.push_back("/var/spool/cron/crontabs/carol: @daily /home/carol/run");
  EXPECT_EQ(ReadCrontabs(dir_.path(), CommandLineForm::kProgram).entries, want);
}

TEST_F(ReadCrontabsTest, MissingFilesAndPipesAreNormal) {
  TempDir empty;
  Readout none = ReadCrontabs(empty.path());
  EXPECT_THAT(none.entries, IsEmpty());
  EXPECT_THAT(none.unreadable, IsEmpty());

  // /etc/crontab is read by name, not from a listing: a pipe there must not hang.
  empty.Mkdir("etc");
  ASSERT_EQ(mkfifo(empty.Path("etc/crontab").c_str(), 0644), 0);
  none = ReadCrontabs(empty.path());
  EXPECT_THAT(none.entries, IsEmpty());
  EXPECT_THAT(none.unreadable, IsEmpty());
}

TEST_F(ReadCrontabsTest, CollectsWhatItMayNotRead) {
  dir_.Write("etc/cron.d/secret", "* * * * * root /secret\n", 0600);
  chmod(dir_.Path("var/spool/cron/crontabs").c_str(), 0700);
  chmod(dir_.Path("var/spool/cron/bob").c_str(), 0644);
  int outcome = RunUnprivileged([&] {
    Readout got = ReadCrontabs(dir_.path());
    std::vector<std::string> want = Expected();
    want.pop_back();  // alice's spool is in the closed directory
    return Same(got.entries, want, "entries") |
           (Same(got.unreadable, {"/var/spool/cron/crontabs", "/etc/cron.d/secret"}, "unreadable") << 1);
  });
  EXPECT_EQ(outcome, 0);
}

TEST(ReadCrontabsLimitsTest, ReadsAtMost256KiBOfAFile) {
  TempDir dir;
  // The limit cuts "echo hello" after "ech"; that piece is an entry like any other.
  std::string padding = "#" + std::string(kCronFileLimit - 5, '-') + "\n";
  dir.Write("etc/crontab", padding + "echo hello\nnever read\n");
  EXPECT_THAT(ReadCrontabs(dir.path()).entries, ElementsAre("/etc/crontab: ech"));
}

TEST(ReadCrontabsLimitsTest, KeepsTheSmallest300) {
  // /etc/crontab is read first but sorts after the cron.d files, whose
  // entries must still push its larger ones out.
  TempDir dir;
  std::vector<std::string> all;
  std::string system, jobs;
  for (int i = 349; i >= 0; i--) {
    char line[32];
    std::snprintf(line, sizeof line, "job %03d", i);
    system += std::string(line) + "\n";
    all.push_back(std::string("/etc/crontab: ") + line);
    if (i < 100) {
      jobs += std::string(line) + "\n";
      all.push_back(std::string("/etc/cron.d/jobs: ") + line);
    }
  }
  dir.Write("etc/crontab", system);
  dir.Write("etc/cron.d/jobs", jobs);
  std::sort(all.begin(), all.end());
  all.resize(kMaxCronEntries);
  EXPECT_EQ(ReadCrontabs(dir.path()).entries, all);
}

TEST(ReadCrontabsLinksTest, RefusesSpoolCrontabsWithMoreThanOneName) {
  TempDir dir;
  // The spools are the users'; another name of a spool file may be a file of
  // root's that cron would never run as the user's.
  const std::string shadow = dir.Write("etc/secret", "0 * * * * root-only line\n", 0600);
  dir.Mkdir("var/spool/cron/crontabs");
  ASSERT_EQ(link(shadow.c_str(), dir.Path("var/spool/cron/crontabs/mallory").c_str()), 0);
  dir.Write("var/spool/cron/crontabs/alice", "@daily /home/alice/clean\n", 0600);
  dir.Write("var/spool/cron/bob", "@hourly sync\n", 0600);
  ASSERT_EQ(link(dir.Path("var/spool/cron/bob").c_str(), dir.Path("var/spool/cron/bob-again").c_str()), 0);
  // /etc/cron.d is root's own: a second name there changes nothing.
  dir.Write("etc/cron.d/job", "1 * * * * root /bin/job\n");
  ASSERT_EQ(link(dir.Path("etc/cron.d/job").c_str(), dir.Path("etc/job.saved").c_str()), 0);
  // A link listed as such is skipped as before.
  dir.Symlink(shadow, "var/spool/cron/crontabs/linked");
  Readout got = ReadCrontabs(dir.path());
  EXPECT_THAT(got.entries, ElementsAre("/etc/cron.d/job: 1 * * * * root /bin/job",
                                       "/var/spool/cron/crontabs/alice: @daily /home/alice/clean"));
  EXPECT_THAT(got.unreadable,
              ElementsAre("/var/spool/cron/crontabs/mallory", "/var/spool/cron/bob", "/var/spool/cron/bob-again"));
}

TEST(ReadCrontabsLimitsTest, RootsEntriesFirstAndTheRestSharedByAccount) {
  // adam sorts before root's spool file and alone passes the cap.
  TempDir dir;
  std::string flood, roots, late;
  for (int i = 0; i < 350; i++) flood += "* * * * * job" + std::to_string(1000 + i) + "\n";
  dir.Write("var/spool/cron/crontabs/adam", flood);
  dir.Write("var/spool/cron/crontabs/root", "0 3 * * * /usr/local/bin/backup\n@reboot /root/start\n");
  dir.Write("etc/crontab", "17 * * * * root cd / && run-parts /etc/cron.hourly\n");
  dir.Write("var/spool/cron/crontabs/www-data", "*/5 * * * * php /var/www/cron.php\n");
  dir.Write("var/spool/cron/crontabs/zed", "0 0 * * * /home/zed/a\n0 1 * * * /home/zed/b\n");
  dir.Write("var/spool/cron/ghost", "0 0 * * * /tmp/g\n");  // no such account: an ordinary one
  const std::vector<PasswdEntry> accounts = {
      {"root", 0, "/root", "/bin/bash"},
      {"www-data", 33, "/var/www", "/usr/sbin/nologin"},
      {"adam", 1000, "/home/adam", "/bin/bash"},
      {"zed", 1001, "/home/zed", "/bin/bash"},
  };

  Readout got = ReadCrontabs(dir.path(), CommandLineForm::kRedacted, accounts);
  ASSERT_EQ(got.entries.size(), kMaxCronEntries);
  EXPECT_TRUE(std::is_sorted(got.entries.begin(), got.entries.end()));
  std::size_t adam = 0;
  for (const std::string& e : got.entries) adam += e.starts_with("/var/spool/cron/crontabs/adam: ") ? 1 : 0;
  // 4 privileged entries, then 1 for ghost, 2 for zed and the rest of the room for adam.
  EXPECT_EQ(adam, kMaxCronEntries - 4 - 3);
  EXPECT_EQ(got.cut, 350 - adam);
  for (const char* kept :
       {"/etc/crontab: 17 * * * * root cd / && run-parts /etc/cron.hourly",
        "/var/spool/cron/crontabs/root: 0 3 * * * /usr/local/bin/backup",
        "/var/spool/cron/crontabs/root: @reboot /root/start",
        "/var/spool/cron/crontabs/www-data: */5 * * * * php /var/www/cron.php",
        "/var/spool/cron/crontabs/zed: 0 1 * * * /home/zed/b", "/var/spool/cron/ghost: 0 0 * * * /tmp/g",
        "/var/spool/cron/crontabs/adam: * * * * * job1000"}) {
    EXPECT_TRUE(std::binary_search(got.entries.begin(), got.entries.end(), kept)) << kept;
  }

  // Without the password file only root is known: www-data shares with the others.
  got = ReadCrontabs(dir.path());
  EXPECT_TRUE(
      std::binary_search(got.entries.begin(), got.entries.end(), "/var/spool/cron/crontabs/root: @reboot /root/start"));
  EXPECT_EQ(got.cut, 350 + 1 + 2 + 1 + 3 - kMaxCronEntries);
}

}  // namespace
}  // namespace agent
