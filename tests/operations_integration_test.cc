// The service as an administrator operates it: signals that must not end it,
// a log reader that goes away, the level prefixes for the journal, a
// service user given capabilities in place of root, and the memory of a
// service run as an ordinary user kept from that user's other processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using testing::BackgroundProgram;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramResult;
using testing::Receiver;
using testing::RunProgram;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitFor;

constexpr char kHangup[] =
    "SIGHUP ignored: the configuration is read only at start; restart the service to apply a change\n";

class OperationsTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& url) {
    return dir_.Write("agent.yaml", "token: test-token_1\nurl: " + url + "\nstate_dir: " + dir_.Path("state") +
                                        "\nsample_interval: 5s\nheartbeat_interval: 30s\n");
  }
  // The agent started by a shell that sends its standard error where
  // redirect says, and then becomes the agent (exec): the program's pid is
  // the agent's.
  std::unique_ptr<BackgroundProgram> StartRedirected(const std::string& config, const std::string& redirect,
                                                     const std::string& journal_stream = "") {
    const std::string command = "exec " + std::string(AGENT_BINARY) + " run --config " + config + " " + redirect;
    std::map<std::string, std::optional<std::string>> env = {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt},
                                                             {"KESTRELMOOR_AGENT_CONFIG", std::nullopt},
                                                             {"JOURNAL_STREAM", std::nullopt}};
    if (!journal_stream.empty()) env["JOURNAL_STREAM"] = journal_stream;
    return std::make_unique<BackgroundProgram>("/bin/sh", std::vector<std::string>{"-c", command}, env);
  }

  TempDir dir_;
};

// The first attempt is answered 503 and retried 5 s later, so a delivery
// after the signals shows the service went on.
TEST_F(OperationsTest, SignalsThatWouldEndItAreIgnored) {
  Receiver receiver("503,200");
  BackgroundProgram agent(AGENT_BINARY, {"run", "--config", Config(receiver.URL())},
                          {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt}, {"JOURNAL_STREAM", std::nullopt}});
  ASSERT_TRUE(receiver.WaitForRequests(1)) << agent.Err();
  for (int signal : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) agent.Signal(signal);
  EXPECT_TRUE(agent.WaitForErr(kHangup, 5)) << agent.Err();
  EXPECT_TRUE(receiver.WaitForRequests(2, 15)) << agent.Err();
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(testing::Occurrences(agent.Err(), kHangup), 1);
  EXPECT_EQ(agent.Stop(SIGTERM), 0);
  EXPECT_THAT(agent.Err(), HasSubstr("stopping ("));
}

// Standard error is a pipe whose reader closes after the start line; the
// next line (the SIGHUP notice) meets a closed pipe.
TEST_F(OperationsTest, LogReaderThatGoesAwayDoesNotEndIt) {
  Receiver receiver("503,200");
  const std::string fifo = dir_.Path("log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  std::unique_ptr<BackgroundProgram> agent = StartRedirected(Config(receiver.URL()), "2>" + fifo);
  std::string read_so_far;
  EXPECT_TRUE(WaitFor(
      [&] {
        char buf[4096];
        ssize_t n = read(reader.get(), buf, sizeof buf);
        if (n > 0) read_so_far.append(buf, static_cast<std::size_t>(n));
        return read_so_far.find('\n') != std::string::npos;
      },
      10));
  EXPECT_THAT(read_so_far, StartsWith("kestrelmoor-agent "));
  reader.Close();

  agent->Signal(SIGHUP);
  EXPECT_TRUE(receiver.WaitForRequests(2, 15));
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

// JOURNAL_STREAM names the device and inode of the stream the journal gave;
// only when standard error is that stream do lines carry a level.
TEST_F(OperationsTest, LevelPrefixesOnlyOnTheJournalStream) {
  Receiver receiver("200");
  const std::string config = Config(receiver.URL());
  const std::string bad_config = dir_.Write("bad.yaml", "token: t\nbogus: 1\n");
  const std::string log = dir_.Write("journal", "");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  const std::string matching = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);

  std::unique_ptr<BackgroundProgram> agent = StartRedirected(config, "2>>" + log, matching);
  EXPECT_TRUE(receiver.WaitForRequests(2)) << ReadFile(log).value_or("");
  agent->Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).value_or("").find("SIGHUP") != std::string::npos; }, 5));
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  std::string journal = ReadFile(log).value_or("");
  EXPECT_THAT(journal, StartsWith("<6>kestrelmoor-agent 0.1.0: sampling every 5s;"));
  EXPECT_THAT(journal, HasSubstr(std::string("\n<4>") + kHangup));
  EXPECT_THAT(journal, EndsWith(" sent since start)\n"));
  EXPECT_THAT(journal, HasSubstr("\n<6>stopping ("));

  agent = StartRedirected(bad_config, "2>" + log, matching);
  EXPECT_EQ(agent->Stop(0), 1);
  EXPECT_EQ(ReadFile(log).value_or(""), "<3>config: " + bad_config + ": line 2: unknown key \"bogus\"\n");

  // Another stream, or none: the lines as they are, byte for byte.
  for (const std::string& stream : {other, std::string("")}) {
    SCOPED_TRACE(stream);
    agent = StartRedirected(bad_config, "2>" + log, stream);
    EXPECT_EQ(agent->Stop(0), 1);
    EXPECT_EQ(ReadFile(log).value_or(""), "config: " + bad_config + ": line 2: unknown key \"bogus\"\n");
  }
}

// ---- Capabilities in place of root ----------------------------------------------

constexpr uid_t kKeyOwner = 64123;
constexpr uid_t kListenerOwner = 64124;
constexpr uid_t kServiceUser = 65534;
// A public key and the fingerprint `ssh-keygen -lf` printed for it.
constexpr char kKeyLine[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM1/eknU6PhkY41e+wE3jnki3Jd0ux6k4c817escMPjg km@test\n";
constexpr char kKeyEntry[] = "kmkeys ssh-ed25519 SHA256:3DE+rlJRsMfmQma2nDutNkxgKLzKcsuJHJNB5afNWEA km@test";
// Binds a loopback port, prints it and its pid, and waits to be killed.
constexpr char kListener[] =
    "import os, socket, time\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', 0))\n"
    "s.listen()\n"
    "print(s.getsockname()[1], os.getpid(), flush=True)\n"
    "time.sleep(600)\n";

std::vector<std::string> Strings(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const nlohmann::json& item : list) out.push_back(item.get<std::string>());
  }
  return out;
}

// Another account's key in a home only it may enter, another account's
// listener, and `check` run in a mount namespace that sees a password file
// naming both. What the dry run finds of them, and what it says it skipped,
// must follow the capabilities it holds, whatever its user id: a service
// user with CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE sees both, the same user
// without them neither, and root without CAP_SYS_PTRACE reads the key but
// not the listener's descriptors.
TEST(PrivilegesTest, CapabilitiesNotTheUserIdDecideWhatCheckSees) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away, switch users and mount over /etc/passwd";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/unshare", "/usr/bin/python3"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  if (ProgramResult ns = RunProgram("/usr/bin/unshare", {"--mount", "/bin/true"}); ns.status != 0) {
    GTEST_SKIP() << "unshare --mount fails here: " << ns.err;
  }
  const std::string service = std::to_string(kServiceUser);
  const std::vector<std::string> as_service = {"--reuid=" + service, "--regid=" + service, "--clear-groups"};
  const std::vector<std::string> granted = {"--inh-caps=+dac_read_search,+sys_ptrace",
                                            "--ambient-caps=+dac_read_search,+sys_ptrace"};
  std::vector<std::string> probe = as_service;
  probe.insert(probe.end(), granted.begin(), granted.end());
  probe.push_back("/bin/true");
  if (ProgramResult grant = RunProgram("/usr/bin/setpriv", probe); grant.status != 0) {
    GTEST_SKIP() << "cannot grant CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE from here: " << grant.err;
  }

  TempDir dir;
  // Every account may pass through the directory; only the .ssh directory keeps others out.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir.Mkdir("kmkeys", 0755);
  const std::string ssh = dir.Mkdir("kmkeys/.ssh", 0700);
  const std::string keys = dir.Write("kmkeys/.ssh/authorized_keys", kKeyLine, 0600);
  for (const std::string& path : {home, ssh, keys}) ASSERT_EQ(chown(path.c_str(), kKeyOwner, kKeyOwner), 0) << path;
  auto account = [](const std::string& name, uid_t uid, const std::string& home, const std::string& shell) {
    const std::string id = std::to_string(uid);
    return name + ":x:" + id + ":" + id + "::" + home + ":" + shell + "\n";
  };
  // No root account: its home would be unreadable for its own reasons.
  const std::string passwd =
      dir.Write("passwd", account("kmkeys", kKeyOwner, home, "/bin/bash") +
                              account("kmlisten", kListenerOwner, "/nonexistent", "/usr/sbin/nologin") +
                              account("nobody", kServiceUser, "/nonexistent", "/usr/sbin/nologin"));

  const std::string listener_ids = std::to_string(kListenerOwner);
  BackgroundProgram listener("/usr/bin/setpriv", {"--reuid=" + listener_ids, "--regid=" + listener_ids,
                                                  "--clear-groups", "/usr/bin/python3", "-c", kListener});
  ASSERT_TRUE(WaitFor([&] { return listener.Out().find('\n') != std::string::npos; }, 10)) << listener.Err();
  const std::string listening = listener.Out();
  std::vector<std::string_view> printed = Fields(listening);
  ASSERT_EQ(printed.size(), 2u) << listening;
  const int port = static_cast<int>(ParseInt(printed[0]).value_or(0));
  const int listener_pid = static_cast<int>(ParseInt(printed[1]).value_or(0));

  std::vector<std::string> as_service_granted = as_service;
  as_service_granted.insert(as_service_granted.end(), granted.begin(), granted.end());
  struct Case {
    const char* name;
    std::vector<std::string> setpriv;
    uid_t uid;
    bool sees_key;
    bool sees_owner;
  };
  const Case cases[] = {
      {"service user with the capabilities", as_service_granted, kServiceUser, true, true},
      {"service user without them", as_service, kServiceUser, false, false},
      {"root without CAP_SYS_PTRACE", {"--bounding-set=-sys_ptrace"}, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bind mount lives and dies with the namespace of this one run.
    std::vector<std::string> args = {"--mount",
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     "p=$1; shift; mount --bind \"$p\" /etc/passwd && exec /usr/bin/setpriv \"$@\"",
                                     "sh",
                                     passwd};
    args.insert(args.end(), c.setpriv.begin(), c.setpriv.end());
    args.insert(args.end(), {AGENT_BINARY, "check", "--config", dir.Path("none.yaml")});
    ProgramResult run =
        RunProgram("/usr/bin/unshare", args,
                   {{"KESTRELMOOR_AGENT_CONFIG", std::nullopt}, {"KESTRELMOOR_AGENT_TOKEN", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<std::string> docs = testing::JsonDocuments(run.out);
    ASSERT_GE(docs.size(), 3u) << run.out;
    nlohmann::json inventory = nlohmann::json::parse(docs[1], nullptr, false);
    nlohmann::json rollup = nlohmann::json::parse(docs[2], nullptr, false);
    ASSERT_EQ(inventory["type"], "inventory");
    ASSERT_EQ(rollup["type"], "rollup");

    if (c.sees_key) {
      EXPECT_THAT(Strings(inventory["inventory"]["ssh_keys"]), Contains(kKeyEntry));
    } else {
      EXPECT_THAT(Strings(inventory["inventory"]["ssh_keys"]), Not(Contains(kKeyEntry)));
    }

    nlohmann::json entry;
    for (const nlohmann::json& p : inventory["ports"]) {
      if (p.value("proto", "") == "tcp" && p.value("addr", "") == "127.0.0.1" && p.value("port", 0) == port) {
        entry = p;
      }
    }
    ASSERT_TRUE(entry.is_object()) << "no entry for port " << port << " in " << inventory["ports"].dump();
    // The socket table names the user either way; only the descriptors name the process.
    EXPECT_EQ(entry.value("user", ""), "kmlisten");
    if (c.sees_owner) {
      EXPECT_EQ(entry.value("pid", 0), listener_pid) << entry.dump();
      EXPECT_EQ(entry.value("name", ""), "python3") << entry.dump();
    } else {
      EXPECT_FALSE(entry.contains("pid")) << entry.dump();
      EXPECT_FALSE(entry.contains("name")) << entry.dump();
    }

    // The user id is still the user id; only the skipped checks follow the capabilities.
    EXPECT_EQ(rollup["agent"]["uid"], c.uid);
    EXPECT_EQ(rollup["agent"]["root"], c.uid == 0);
    std::vector<std::string> skipped = Strings(rollup["agent"]["skipped"]);
    for (const char* check : {"exe_paths_other_users", "port_owners_other_users"}) {
      if (c.sees_owner) {
        EXPECT_THAT(skipped, Not(Contains(check)));
      } else {
        EXPECT_THAT(skipped, Contains(check));
      }
    }
    if (c.sees_key) {
      EXPECT_THAT(skipped, Not(Contains("ssh_keys_unreadable")));
    } else {
      EXPECT_THAT(skipped, Contains("ssh_keys_unreadable"));
    }
    EXPECT_THAT(testing::Lines(run.err),
                Contains("Running as uid " + std::to_string(c.uid) +
                         ". Checks skipped with these permissions: " + (skipped.empty() ? "none" : Join(skipped))));
  }
}

// ---- Memory and environment kept from the same user ------------------------------

// Whether a process of the service user opens /proc/PID/file: 1 when
// refused, 0 when opened, 2 for another error.
int OpenedAsServiceUser(pid_t pid, const char* file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  return testing::RunUnprivileged([&] {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) return 0;
    return errno == EACCES || errno == EPERM ? 1 : 2;
  });
}

// The agent run as an ordinary user holds its token in memory: another
// process of that user (anything the account runs) may read neither its
// memory nor its environment, while it may read those of the account's
// other programs.
TEST(NotDumpableTest, SameUserCannotReadTheAgentsMemoryOrEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent and its reader as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "/usr/bin/setpriv is missing";
  const std::string service = std::to_string(kServiceUser);
  const std::vector<std::string> as_service = {"--reuid=" + service, "--regid=" + service, "--clear-groups"};
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string state = dir.Mkdir("state", 0700);
  ASSERT_EQ(chown(state.c_str(), kServiceUser, kServiceUser), 0);
  Receiver receiver("200");
  const std::string config = dir.Write("agent.yaml", "token: test-token_1\nurl: " + receiver.URL() +
                                                         "\nstate_dir: " + state + "\nsample_interval: 5s\n");

  std::vector<std::string> args = as_service;
  for (const std::string& arg : {std::string(AGENT_BINARY), std::string("run"), std::string("--config"), config}) {
    args.push_back(arg);
  }
  BackgroundProgram agent("/usr/bin/setpriv", args, {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt}});
  args = as_service;
  args.insert(args.end(), {"/bin/sleep", "60"});
  BackgroundProgram other("/usr/bin/setpriv", args);
  // Past the start line the agent, not setpriv, has the pid.
  ASSERT_TRUE(agent.WaitForErr("kestrelmoor-agent ", 10)) << agent.Err();
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile("/proc/" + std::to_string(other.Pid()) + "/cmdline").value_or("").starts_with("/bin/sleep");
      },
      10));

  for (const char* file : {"environ", "mem"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(OpenedAsServiceUser(other.Pid(), file), 0) << "the service user cannot read its own programs here";
    EXPECT_EQ(OpenedAsServiceUser(agent.Pid(), file), 1) << "the service user read the agent's " << file;
  }
  EXPECT_TRUE(agent.Running()) << agent.Err();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Err();
}

}  // namespace
}  // namespace agent
