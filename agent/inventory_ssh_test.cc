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
#include "inventory_diff.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::OpenToOthers;
using ::agent::testing::RunProgram;
using ::agent::testing::RunUnprivileged;
using ::agent::testing::Same;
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
