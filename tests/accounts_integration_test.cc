// The SSH key inventory of `check` against accounts that try to pass files
// of root's off as their own keys. The accounts exist only in a private
// mount namespace, where a fixture passwd is bound over /etc/passwd: nothing
// of the host's account database changes, and other programs on the machine
// never see them.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramResult;
using testing::TempDir;

// A public key and its fingerprint as `ssh-keygen -lf` prints it.
constexpr char kKey[] = "AAAAC3NzaC1lZDI1NTE5AAAAIM1/eknU6PhkY41e+wE3jnki3Jd0ux6k4c817escMPjg";
constexpr char kPrint[] = "SHA256:3DE+rlJRsMfmQma2nDutNkxgKLzKcsuJHJNB5afNWEA";
// The comment of every key line that only root may read.
constexpr char kSecret[] = "root-only-secret";

// Exit statuses of the child that name what the namespace lacked.
constexpr int kNoNamespace = 90;
constexpr int kNoPrivateMounts = 91;
constexpr int kNoBind = 92;

// `check` run in a mount namespace of its own with passwd as /etc/passwd.
ProgramResult CheckWithPasswd(const std::string& passwd, const TempDir& io) {
  const std::string out = io.Path("out");
  const std::string err = io.Path("err");
  const std::string config = io.Path("none.yaml");
  ProgramResult result;
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) _exit(127);
    if (unshare(CLONE_NEWNS) != 0) _exit(kNoNamespace);
    // Nothing mounted here may reach the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoPrivateMounts);
    if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) _exit(kNoBind);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    unsetenv("KESTRELMOOR_AGENT_CONFIG");
    unsetenv("KESTRELMOOR_AGENT_TOKEN");
    execl(AGENT_BINARY, AGENT_BINARY, "check", "--config", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = ReadFile(out).value_or("");
  result.err = ReadFile(err).value_or("");
  return result;
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the accounts' files get other owners";
    secret_keys_ = Line(kSecret);
  }

  static std::string Line(const std::string& comment) {
    return "ssh-ed25519 " + std::string(kKey) + " " + comment + "\n";
  }

  // An account of the fixture passwd with a login shell and its home below the tree.
  std::string Account(const std::string& name, uid_t uid) {
    passwd_ += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + Home(name) + ":/bin/bash\n";
    dir_.Mkdir("home/" + name);
    return Home(name);
  }
  std::string Home(const std::string& name) const { return dir_.Path("home/" + name); }
  // A key file only root may read, outside every home.
  std::string RootOnly(const std::string& relative) const {
    return dir_.Write("secret/" + relative, secret_keys_, 0600);
  }

  void Own(const std::string& path, uid_t uid) const { ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path; }

  ProgramResult Run() {
    const std::string passwd = dir_.Write("passwd", "root:x:0:0:root:" + dir_.Path("root") + ":/bin/bash\n" + passwd_);
    dir_.Mkdir("root");
    ProgramResult result = CheckWithPasswd(passwd, io_);
    if (result.status == kNoNamespace || result.status == kNoPrivateMounts || result.status == kNoBind) {
      skip_ = "no private mount namespace here (child status " + std::to_string(result.status) + ")";
    }
    return result;
  }

  // The ssh_keys list of the inventory report in a check's output.
  static std::vector<std::string> Keys(const ProgramResult& result) {
    std::vector<std::string> keys;
    for (const std::string& doc : testing::JsonDocuments(result.out)) {
      nlohmann::json report = nlohmann::json::parse(doc, nullptr, false);
      if (report.is_discarded() || report["type"] != "inventory") continue;
      for (const auto& key : report["inventory"]["ssh_keys"]) keys.push_back(key.get<std::string>());
    }
    return keys;
  }

  TempDir dir_;
  TempDir io_;
  std::string passwd_;
  std::string secret_keys_;
  std::string skip_;
};

TEST_F(AccountsTest, KeyFilesThatAreNotTheAccountsOwnAreRefused) {
  struct Refused {
    std::string path;
    std::string why;
  };
  std::vector<Refused> refused;

  // authorized_keys a link to a file only root may read.
  std::string home = Account("kmtest-link", 62001);
  dir_.Mkdir("home/kmtest-link/.ssh", 0700);
  ASSERT_EQ(symlink(RootOnly("keys").c_str(), (home + "/.ssh/authorized_keys").c_str()), 0);
  refused.push_back(
      {home + "/.ssh/authorized_keys", "file " + home + "/.ssh/authorized_keys refused, not read: a symbolic link"});

  // ~/.ssh itself a link to a directory of root's.
  home = Account("kmtest-dir", 62002);
  RootOnly("ssh/authorized_keys");
  chmod(dir_.Path("secret/ssh").c_str(), 0700);
  ASSERT_EQ(symlink(dir_.Path("secret/ssh").c_str(), (home + "/.ssh").c_str()), 0);
  refused.push_back({home + "/.ssh", "directory " + home + "/.ssh refused, not read: a symbolic link"});

  // A hard link to root's key file, as root may make it whatever
  // fs.protected_hardlinks says (the homes and the file share a file system).
  home = Account("kmtest-hard", 62003);
  dir_.Mkdir("home/kmtest-hard/.ssh", 0700);
  Own(home + "/.ssh", 62003);
  ASSERT_EQ(link(RootOnly("hard").c_str(), (home + "/.ssh/authorized_keys").c_str()), 0);
  refused.push_back({home + "/.ssh/authorized_keys",
                     "file " + home + "/.ssh/authorized_keys refused, not read: a hard link to another owner's file"});

  // A file of another account's.
  home = Account("kmtest-foreign", 62004);
  dir_.Write("home/kmtest-foreign/.ssh/authorized_keys", Line("foreign-key"), 0600);
  Own(home + "/.ssh/authorized_keys", 62099);
  refused.push_back({home + "/.ssh/authorized_keys",
                     "file " + home + "/.ssh/authorized_keys refused, not read: owned by another account (uid 62099)"});

  // A file the account's group may change.
  home = Account("kmtest-group", 62005);
  dir_.Write("home/kmtest-group/.ssh/authorized_keys2", Line("group-key"), 0664);
  Own(home + "/.ssh/authorized_keys2", 62005);
  refused.push_back({home + "/.ssh/authorized_keys2",
                     "file " + home + "/.ssh/authorized_keys2 refused, not read: writable by group or others"});

  // An ordinary account, whose key is reported.
  home = Account("kmtest-plain", 62006);
  dir_.Write("home/kmtest-plain/.ssh/authorized_keys", Line("plain-key"), 0600);
  chmod((home + "/.ssh").c_str(), 0700);
  Own(home + "/.ssh", 62006);
  Own(home + "/.ssh/authorized_keys", 62006);

  ProgramResult result = Run();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_EQ(result.status, 0) << result.err;

  std::vector<std::string> ours;
  for (const std::string& key : Keys(result)) {
    if (key.starts_with("kmtest-")) ours.push_back(key);
  }
  EXPECT_THAT(ours, ElementsAre("kmtest-plain ssh-ed25519 " + std::string(kPrint) + " plain-key"));
  // No byte of root's files, nor of the refused ones, under any name.
  EXPECT_THAT(result.out, Not(HasSubstr(kSecret)));
  EXPECT_THAT(result.out, Not(HasSubstr("foreign-key")));
  EXPECT_THAT(result.out, Not(HasSubstr("group-key")));

  // Each refused file named once in the log, and the list counted as not wholly read.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(testing::Occurrences(result.err, "authorized keys " + r.why + "\n"), 1) << result.err;
  }
  EXPECT_THAT(result.err, HasSubstr("ssh_keys_unreadable"));
}

TEST_F(AccountsTest, OrdinaryAccountsLeaveNothingSkipped) {
  std::string home = Account("kmtest-plain", 62006);
  dir_.Write("home/kmtest-plain/.ssh/authorized_keys", Line("plain-key"), 0600);
  Own(home + "/.ssh/authorized_keys", 62006);
  // Written by root for the account, as administrators often do.
  home = Account("kmtest-byroot", 62007);
  dir_.Write("home/kmtest-byroot/.ssh/authorized_keys2", Line("root-made"), 0644);

  ProgramResult result = Run();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(Keys(result), Contains("kmtest-plain ssh-ed25519 " + std::string(kPrint) + " plain-key"));
  EXPECT_THAT(Keys(result), Contains("kmtest-byroot ssh-ed25519 " + std::string(kPrint) + " root-made"));
  EXPECT_THAT(result.err, Not(HasSubstr("refused")));
  EXPECT_THAT(result.err, Not(HasSubstr("ssh_keys_unreadable")));
}

}  // namespace
}  // namespace agent
