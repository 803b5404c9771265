#include "inventory_ssh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec.h"
#include "fs.h"
#include "inventory.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::RunProgram;
using ::agent::testing::RunUnprivileged;
using ::agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two public keys and the fingerprints that `ssh-keygen -lf` printed for them.
constexpr char kEd25519[] = "AAAAC3NzaC1lZDI1NTE5AAAAIM1/eknU6PhkY41e+wE3jnki3Jd0ux6k4c817escMPjg";
constexpr char kEd25519Print[] = "SHA256:3DE+rlJRsMfmQma2nDutNkxgKLzKcsuJHJNB5afNWEA";
constexpr char kEcdsa[] =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKODULxcAeyE3pPwoW8u+jPG3KR5tHEBNsUHoSAE+3ozGQa/"
    "QjA8EFXOSph6RO/sUFr6nauo+KWIUIcB3JEPmYE=";
constexpr char kEcdsaPrint[] = "SHA256:msPDjRtiAOgYZdK50pYmxG2e3dmHKwWMraMNetMGQgY";

std::string Ed(std::string_view name, std::string_view tail = "") {
  return std::string(name) + " ssh-ed25519 " + kEd25519Print + std::string(tail);
}

// The tests run a body as an unprivileged user when they run as root, so the
// fixture must be open to others but for the parts that are meant to be closed.
void OpenToOthers(const TempDir& dir) { chmod(dir.path().c_str(), 0755); }

// Compares in the child, where a gtest assertion would go unnoticed, and
// prints what differed.
int Same(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what) {
  if (got == want) return 0;
  std::fprintf(stderr, "%s differ; got:\n", what);
  for (const std::string& line : got) std::fprintf(stderr, "  %s\n", Quote(line).c_str());
  return 1;
}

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

// --- ParseAuthorizedKeys ---

TEST(ParseAuthorizedKeysTest, EntriesOfKeyLines) {
  const std::string ed = kEd25519;
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"key with comment", "ssh-ed25519 " + ed + " alice@laptop\n", {Ed("alice", " alice@laptop")}},
      {"key without comment",
       "ecdsa-sha2-nistp256 " + std::string(kEcdsa) + "\n",
       {std::string("alice ecdsa-sha2-nistp256 ") + kEcdsaPrint}},
      {"comment words joined", "  ssh-ed25519\t" + ed + "  work \t laptop \r\n", {Ed("alice", " work laptop")}},
      {"options", "no-pty,from=\"10.0.0.0/8\" ssh-ed25519 " + ed + "\n", {Ed("alice", " [options]")}},
      {"options and comment", "restrict ssh-ed25519 " + ed + " ci\n", {Ed("alice", " [options] ci")}},
      {"security key types",
       "sk-ssh-ed25519@openssh.com " + ed + "\nsk-ecdsa-sha2-nistp256@openssh.com " + ed + "\n",
       {"alice sk-ssh-ed25519@openssh.com " + std::string(kEd25519Print),
        "alice sk-ecdsa-sha2-nistp256@openssh.com " + std::string(kEd25519Print)}},
      {"comments and blank lines", "# ssh-ed25519 " + ed + "\n   #ssh-ed25519 " + ed + "\n\u00a0\n \t\n", {}},
      {"type without key data", "ssh-ed25519\nssh-ed25519   \n", {}},
      {"key data that is not Base64", "ssh-ed25519 AAAA!AAA c\nssh-ed25519 " + ed.substr(1) + "\nssh-rsa Zh==\n", {}},
      {"no key type", "rsa " + ed + "\n" + ed + "\n", {}},
      {"each line on its own",
       "garbage\nssh-ed25519 " + ed + " a\nssh-ed25519 " + ed + " a\n",
       {Ed("alice", " a"), Ed("alice", " a")}},
      // A value in quotes may hold white space and words that look like key
      // types; the server reads the real key behind it, and so must we.
      {"key-type word in a quoted option",
       "command=\"/usr/bin/echo ssh-x QUJD end\",no-pty ssh-ed25519 " + ed + " backup\n",
       {Ed("alice", " [options] backup")}},
      {"escaped quote in an option",
       "command=\"say \\\"ssh-x QUJD\\\" now\" ssh-ed25519 " + ed + "\n",
       {Ed("alice", " [options]")}},
      {"quote in the key-type word is no option value",
       "ssh-ed25519\" " + ed + " c\"\n",
       {"alice ssh-ed25519\" " + std::string(kEd25519Print) + " c\""}},
      {"unterminated quote", "command=\"x ssh-ed25519 " + ed + "\n", {}},
      {"quotes in the comment stay as they are", "ssh-ed25519 " + ed + " \"a   b\"\n", {Ed("alice", " \"a b\"")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseAuthorizedKeys(c.content, "alice"), c.want);
  }
}

TEST(ParseAuthorizedKeysTest, CutsCommentsAt60Bytes) {
  const std::string line = std::string("ssh-ed25519 ") + kEd25519 + " ";
  struct Case {
    std::string comment;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(60, 'c'), std::string(60, 'c')},
      {std::string(61, 'c'), std::string(60, 'c') + "\u2026"},
      {std::string(59, 'c') + "\u00e9", std::string(59, 'c') + "\u2026"},  // é takes bytes 59 and 60
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_THAT(ParseAuthorizedKeys(line + c.comment, "bob"), ElementsAre(Ed("bob", " " + c.want)));
  }
}

TEST(ParseAuthorizedKeysTest, RedactsCommentsBeforeCutting) {
  const std::string line = std::string("ssh-ed25519 ") + kEd25519 + " ";
  EXPECT_THAT(ParseAuthorizedKeys(line + "ci password=hunter2", "bob"), ElementsAre(Ed("bob", " ci password=***")));
  // Cut first, the secret's first bytes would stay in the 60 kept.
  const std::string pad(45, 'c');
  EXPECT_THAT(ParseAuthorizedKeys(line + pad + " token=hunter2hunter2hunter2", "bob"),
              ElementsAre(Ed("bob", " " + pad + " token=***")));
  EXPECT_THAT(ParseAuthorizedKeys(line + "backup from https://ops:hunter2@example.net/", "bob"),
              ElementsAre(Ed("bob", " backup from https://ops:***@example.net/")));
}

TEST(ParseAuthorizedKeysTest, FingerprintsMatchSshKeygen) {
  TempDir dir;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    std::string key = dir.Path(std::string("id_") + type);
    auto made = RunProgram("/usr/bin/ssh-keygen", {"-q", "-t", type, "-N", "", "-C", "me@host", "-f", key});
    if (made.status != 0) GTEST_SKIP() << "ssh-keygen: " << made.err;
    auto listed = RunProgram("/usr/bin/ssh-keygen", {"-lf", key + ".pub"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string_view> printed = Fields(listed.out);  // bits, fingerprint, comment, (type)
    ASSERT_GE(printed.size(), 2u);
    auto pub = ReadFile(key + ".pub");
    ASSERT_TRUE(pub.has_value());
    std::vector<std::string_view> words = Fields(*pub);
    EXPECT_THAT(ParseAuthorizedKeys(*pub, "me"),
                ElementsAre("me " + std::string(words[0]) + " " + std::string(printed[1]) + " me@host"));
  }
}

// --- ReadSSHKeys ---

class ReadSSHKeysTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenToOthers(dir_); }

  void Keys(std::string_view home, std::string_view file, std::string_view comment, mode_t mode = 0644) {
    dir_.Write(std::string(home) + "/.ssh/" + std::string(file),
               "ssh-ed25519 " + std::string(kEd25519) + " " + std::string(comment) + "\n", mode);
  }

  TempDir dir_;
};

TEST_F(ReadSSHKeysTest, ReadsLoginAccountsOnceEachHome) {
  Keys("root", "authorized_keys", "root-key");
  Keys("srv/shared", "authorized_keys", "shared-key");
  Keys("home/carol", "authorized_keys", "carol-key");
  Keys("home/dave", "authorized_keys", "dave-key");
  Keys("home/frank", "authorized_keys2", "frank-key");
  Keys("", "authorized_keys", "top-key");
  dir_.Mkdir("home/gina/.ssh");
  ASSERT_EQ(mkfifo(dir_.Path("home/gina/.ssh/authorized_keys").c_str(), 0644), 0);
  std::vector<PasswdEntry> accounts = {
      {"root", 0, "/root", "/usr/sbin/nologin"},  // uid 0 is read whatever its shell
      {"daemon", 1, "/srv/shared", "/usr/sbin/nologin"},
      {"alice", 1000, "/srv/shared", "/bin/bash"},  // first login account of that home
      {"bob", 1001, "/srv/shared", "/bin/bash"},
      {"carol", 1002, "/home/carol", ""},
      {"dave", 1003, "/home/dave", "/bin/false"},
      {"eve", 1004, "/", "/bin/sh"},
      {"erin", 1005, "", "/bin/sh"},
      {"frank", 1006, "/home/frank", "/bin/zsh"},
      {"gina", 1007, "/home/gina", "/bin/bash"},  // a pipe in place of the file: no hang
      {"toor", 0, "/root", "/bin/sh"},
  };
  Readout got = ReadSSHKeys(dir_.path(), accounts);
  EXPECT_THAT(got.entries, ElementsAre(Ed("alice", " shared-key"), Ed("frank", " frank-key"), Ed("root", " root-key")));
  EXPECT_THAT(got.unreadable, IsEmpty());
}

TEST_F(ReadSSHKeysTest, CollectsWhatItMayNotRead) {
  Keys("home/henry", "authorized_keys", "henry-key");
  chmod(dir_.Path("home/henry/.ssh").c_str(), 0700);
  Keys("home/ivan", "authorized_keys", "hidden", 0600);
  Keys("home/ivan", "authorized_keys2", "ivan-key");
  std::vector<PasswdEntry> accounts = {
      {"ivan", 1000, "/home/ivan", "/bin/bash"},
      {"henry", 1001, "/home/henry", "/bin/bash"},
      {"henry2", 1002, "/home/henry/", "/bin/bash"},  // another spelling of the same directory
  };
  int outcome = RunUnprivileged([&] {
    Readout got = ReadSSHKeys(dir_.path(), accounts);
    return Same(got.entries, {Ed("ivan", " ivan-key")}, "entries") |
           (Same(got.unreadable,
                 {"/home/henry/.ssh/authorized_keys", "/home/henry/.ssh/authorized_keys2",
                  "/home/ivan/.ssh/authorized_keys"},
                 "unreadable")
            << 1);
  });
  EXPECT_EQ(outcome, 0);
}

TEST_F(ReadSSHKeysTest, KeepsTheSmallest200) {
  std::string content;
  std::vector<std::string> want;
  for (int i = 0; i < 250; i++) {
    std::string line = "ssh-ed25519 " + EncodeBase64("key " + std::to_string(i), true) + "\n";
    content += line;
    want.push_back(ParseAuthorizedKeys(line, "root").at(0));
  }
  dir_.Write("root/.ssh/authorized_keys", content);
  std::sort(want.begin(), want.end());
  want.resize(kMaxSSHKeys);
  Readout got = ReadSSHKeys(dir_.path(), {{"root", 0, "/root", "/bin/bash"}});
  EXPECT_EQ(got.entries, want);
  EXPECT_EQ(got.cut, 50u);
}

TEST_F(ReadSSHKeysTest, AnEarlyAccountsFloodLeavesTheOthersTheirKeys) {
  std::string flood;
  for (int i = 0; i < 250; i++) flood += "ssh-ed25519 " + EncodeBase64("key " + std::to_string(i), true) + "\n";
  dir_.Write("home/aaron/.ssh/authorized_keys", flood);
  Keys("home/zoe", "authorized_keys", "zoe-key");
  Keys("var/backups", "authorized_keys2", "backup-key");
  dir_.Write("etc/login.defs", "UID_MIN 500\n");
  const std::vector<PasswdEntry> accounts = {
      {"aaron", 600, "/home/aaron", "/bin/bash"},
      {"zoe", 601, "/home/zoe", "/bin/bash"},
      {"backup", 499, "/var/backups", "/bin/sh"},  // a system account by login.defs
  };
  Readout got = ReadSSHKeys(dir_.path(), accounts);
  ASSERT_EQ(got.entries.size(), kMaxSSHKeys);
  EXPECT_TRUE(std::is_sorted(got.entries.begin(), got.entries.end()));
  EXPECT_EQ(got.entries.back(), Ed("zoe", " zoe-key"));
  EXPECT_TRUE(std::binary_search(got.entries.begin(), got.entries.end(), Ed("backup", " backup-key")));
  EXPECT_EQ(got.cut, 52u);  // aaron keeps 198 of 250
}

// Every way below a home to make another owner's file pass for the
// account's keys, and the ordinary forms that stay read.
TEST_F(ReadSSHKeysTest, RefusesWhatTheServerWouldNotTake) {
  constexpr uid_t kAlice = 1000;
  constexpr uid_t kOther = 1001;
  const std::string keys = "ssh-ed25519 " + std::string(kEd25519) + " ";
  // Root-only keys elsewhere, which must never appear under alice's name.
  const std::string secret = dir_.Write("root/.ssh/authorized_keys", keys + "root-secret\n", 0600);
  dir_.Write("root/.ssh/other/authorized_keys", keys + "root-secret\n", 0600);
  const std::string files = "/home/a/.ssh/authorized_keys";
  const std::vector<std::string> both = {files, files + "2"};
  auto own = [&](const std::string& relative, uid_t uid) { ASSERT_EQ(lchown(dir_.Path(relative).c_str(), uid, 0), 0); };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> entries;  // alice's
    std::vector<std::string> unreadable;
  };
  const std::vector<Case> cases = {
      {"the account's own file",
       [&] {
         Keys("home/a", "authorized_keys", "mine", 0600);
         own("home/a/.ssh/authorized_keys", kAlice);
         own("home/a/.ssh", kAlice);
       },
       {Ed("alice", " mine")},
       {}},
      {"root's file in the account's directory",
       [&] {
         Keys("home/a", "authorized_keys2", "by-root");
         own("home/a/.ssh", kAlice);
       },
       {Ed("alice", " by-root")},
       {}},
      {"a hard link of the account's own",
       [&] {
         Keys("home/a", "authorized_keys", "mine", 0600);
         own("home/a/.ssh/authorized_keys", kAlice);
         ASSERT_EQ(link(dir_.Path("home/a/.ssh/authorized_keys").c_str(), dir_.Path("home/a/.ssh/copy").c_str()), 0);
       },
       {Ed("alice", " mine")},
       {}},
      {"a symbolic link to root's file", [&] { dir_.Symlink(secret, "home/a/.ssh/authorized_keys"); }, {}, {files}},
      {"a relative symbolic link",
       [&] { dir_.Symlink("../../../root/.ssh/authorized_keys", "home/a/.ssh/authorized_keys"); },
       {},
       {files}},
      {"~/.ssh a symbolic link", [&] { dir_.Symlink(dir_.Path("root/.ssh/other"), "home/a/.ssh"); }, {}, both},
      {"owned by another account",
       [&] {
         Keys("home/a", "authorized_keys", "theirs");
         own("home/a/.ssh/authorized_keys", kOther);
       },
       {},
       {files}},
      {"writable by the group", [&] { Keys("home/a", "authorized_keys", "loose", 0664); }, {}, {files}},
      {"writable by others", [&] { Keys("home/a", "authorized_keys2", "loose", 0602); }, {}, {files + "2"}},
      {"a hard link to root's file",
       [&] {
         dir_.Mkdir("home/a/.ssh");
         ASSERT_EQ(link(secret.c_str(), dir_.Path("home/a/.ssh/authorized_keys").c_str()), 0);
       },
       {},
       {files}},
      {"~/.ssh writable by the group",
       [&] {
         Keys("home/a", "authorized_keys", "loose-dir");
         chmod(dir_.Path("home/a/.ssh").c_str(), 0775);
       },
       {},
       both},
      {"~/.ssh owned by another account",
       [&] {
         Keys("home/a", "authorized_keys", "their-dir");
         own("home/a/.ssh", kOther);
       },
       {},
       both},
      // Not read, as before; the server takes nothing but a regular file either.
      {"a named pipe",
       [&] {
         dir_.Mkdir("home/a/.ssh");
         ASSERT_EQ(mkfifo(dir_.Path("home/a/.ssh/authorized_keys").c_str(), 0644), 0);
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunProgram("/bin/rm", {"-rf", dir_.Path("home/a")}).status, 0);
    dir_.Mkdir("home/a");
    c.make();
    Readout got = ReadSSHKeys(dir_.path(), {{"alice", kAlice, "/home/a", "/bin/bash"}});
    EXPECT_EQ(got.entries, c.entries);
    EXPECT_EQ(got.unreadable, c.unreadable);
  }
  // Root's own file read as root's, hard link or not.
  const std::string saved = dir_.Write("etc/keys.saved", keys + "root-linked\n", 0600);
  ASSERT_EQ(link(saved.c_str(), dir_.Path("root/.ssh/authorized_keys2").c_str()), 0);
  EXPECT_THAT(ReadSSHKeys(dir_.path(), {{"root", 0, "/root", "/bin/bash"}}).entries,
              ElementsAre(Ed("root", " root-linked"), Ed("root", " root-secret")));
}

TEST(LoginShellTest, NoLoginPrograms) {
  for (const char* shell : {"", "/usr/sbin/nologin", "/sbin/nologin", "/bin/false", "/bin/true", "/bin/sync",
                            "/sbin/halt", "/sbin/shutdown", "nologin"}) {
    EXPECT_FALSE(LoginShell(shell)) << shell;
  }
  for (const char* shell : {"/bin/bash", "/bin/sh", "/usr/bin/zsh", "/usr/bin/git-shell", "/bin/nologin2", "bash"}) {
    EXPECT_TRUE(LoginShell(shell)) << shell;
  }
}

TEST(KeyTypeTest, Prefixes) {
  for (const char* word :
       {"ssh-rsa", "ssh-", "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"}) {
    EXPECT_TRUE(keyType(word)) << word;
  }
  for (const char* word : {"", "ssh", "rsa", "ecdsa-sha1-x", "x-ssh-rsa", "SSH-RSA", "sk-rsa"}) {
    EXPECT_FALSE(keyType(word)) << word;
  }
}

}  // namespace
}  // namespace agent
