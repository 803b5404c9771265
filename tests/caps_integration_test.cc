// The capped inventory lists on the real binary's dry run: one account that
// floods a list hides no other account's entries, and the cut is said in the
// report, in the summary and in the log. The accounts and their files exist
// only in this program's own mount namespace, over /etc/passwd, /var/spool
// and the system cron directory, so the host's accounts and crontabs are
// neither read nor touched.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec.h"
#include "inventory_cron.h"
#include "inventory_ssh.h"
#include "test_support.h"

namespace agent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::PrivateMounts;
using testing::ProgramResult;
using testing::RunProgram;
using testing::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Bind mounts over host paths, undone in reverse order at the end of the scope.
class Binds {
 public:
  ~Binds() {
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  // "" when mounted; why not otherwise.
  std::string Bind(const std::string& source, const std::string& target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "bind " + source + " over " + target + ": " + std::strerror(errno);
    }
    targets_.push_back(target);
    return "";
  }

 private:
  std::vector<std::string> targets_;
};

std::vector<std::string> Strings(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const nlohmann::json& item : list) out.push_back(item.get<std::string>());
  return out;
}

std::size_t CountPrefix(const std::vector<std::string>& list, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

TEST(CapsTest, OneAccountsFloodHidesNoOtherAccountsEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount over /etc/passwd and /var/spool";
  if (const std::string& error = PrivateMounts(); !error.empty()) GTEST_SKIP() << "no mount namespace: " << error;
  if (!Exists("/var/spool")) GTEST_SKIP() << "/var/spool is missing";

  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  // Names that sort early and late, unlike any real account's.
  const std::string early = "kmcapa", late = "kmcapz";
  dir.Write("passwd", "root:x:0:0:root:" + dir.Path("root") + ":/bin/bash\n" + early +
                          ":x:61000:61000::" + dir.Path("home/" + early) + ":/bin/bash\n" + late +
                          ":x:61001:61001::" + dir.Path("home/" + late) + ":/bin/bash\n");
  dir.Mkdir("root");

  std::string flood;
  for (int i = 0; i < 250; i++) flood += "ssh-ed25519 " + EncodeBase64("kmcap key " + std::to_string(i), true) + "\n";
  dir.Write("home/" + early + "/.ssh/authorized_keys", flood, 0600);
  const std::string lateLine = "ssh-ed25519 " + EncodeBase64("kmcap late key", true) + " backdoor\n";
  dir.Write("home/" + late + "/.ssh/authorized_keys", lateLine, 0600);
  const std::string lateKey = ParseAuthorizedKeys(lateLine, late).at(0);

  std::string jobs;
  for (int i = 0; i < 350; i++) jobs += "* * * * * /home/kmcapa/job" + std::to_string(i) + "\n";
  dir.Write("spool/cron/crontabs/" + early, jobs, 0600);
  dir.Write("spool/cron/crontabs/root", "0 3 * * * /usr/local/bin/kmcap-backup\n@reboot /root/kmcap-start\n", 0600);
  dir.Mkdir("cron.d");
  dir.Write("crontab", "");

  Binds binds;
  for (const auto& [source, target] : std::vector<std::pair<std::string, std::string>>{
           {dir.Path("passwd"), "/etc/passwd"}, {dir.Path("spool"), "/var/spool"}}) {
    if (std::string error = binds.Bind(source, target); !error.empty()) GTEST_SKIP() << error;
  }
  // The host's own system crontabs would take room of their own.
  if (Exists("/etc/cron.d")) {
    ASSERT_EQ(binds.Bind(dir.Path("cron.d"), "/etc/cron.d"), "");
  }
  if (Exists("/etc/crontab")) {
    ASSERT_EQ(binds.Bind(dir.Path("crontab"), "/etc/crontab"), "");
  }

  ProgramResult run =
      RunProgram(AGENT_BINARY, {"check", "--config", dir.Path("none.yaml")},
                 {{"KESTRELMOOR_AGENT_CONFIG", std::nullopt}, {"KESTRELMOOR_AGENT_TOKEN", std::nullopt}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> docs = testing::JsonDocuments(run.out);
  ASSERT_GE(docs.size(), 3u) << run.out;
  nlohmann::json inventory = nlohmann::json::parse(docs[1], nullptr, false);
  nlohmann::json rollup = nlohmann::json::parse(docs[2], nullptr, false);
  ASSERT_EQ(inventory["type"], "inventory");
  ASSERT_EQ(rollup["type"], "rollup");

  // The later account's one key is there; the flood keeps the rest of the room.
  std::vector<std::string> keys = Strings(inventory["inventory"]["ssh_keys"]);
  EXPECT_EQ(keys.size(), kMaxSSHKeys);
  EXPECT_THAT(keys, Contains(lateKey));
  EXPECT_EQ(CountPrefix(keys, early + " "), kMaxSSHKeys - 1);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // Root's crontab is there whole; the user's fills what is left.
  std::vector<std::string> cron = Strings(inventory["inventory"]["cron"]);
  EXPECT_EQ(cron.size(), kMaxCronEntries);
  EXPECT_THAT(cron, Contains("/var/spool/cron/crontabs/root: 0 3 * * * /usr/local/bin/kmcap-backup"));
  EXPECT_THAT(cron, Contains("/var/spool/cron/crontabs/root: @reboot /root/kmcap-start"));
  EXPECT_EQ(CountPrefix(cron, "/var/spool/cron/crontabs/" + early + ": "), kMaxCronEntries - 2);
  EXPECT_TRUE(std::is_sorted(cron.begin(), cron.end()));

  // The cut is said in the report, in the summary and once in the log.
  std::vector<std::string> skipped = Strings(rollup["agent"]["skipped"]);
  EXPECT_THAT(skipped, Contains("cron_entries_cut"));
  EXPECT_THAT(skipped, Contains("ssh_keys_cut"));
  auto at = [&](const char* name) { return std::find(skipped.begin(), skipped.end(), name) - skipped.begin(); };
  EXPECT_LT(at("cron_entries_cut"), at("ssh_keys_cut"));
  EXPECT_THAT(run.err, HasSubstr("Checks skipped with these permissions: "));
  EXPECT_THAT(run.err, HasSubstr("cron_entries_cut, ssh_keys_cut"));
  EXPECT_THAT(run.err,
              HasSubstr("\nLists cut at their caps: cron_entries_cut (52 left out), ssh_keys_cut (51 left out)"));
  EXPECT_EQ(testing::Occurrences(run.err, "cron entry list cut at 300 entries: 52 left out\n"), 1) << run.err;
  EXPECT_EQ(testing::Occurrences(run.err, "ssh key list cut at 200 entries: 51 left out\n"), 1) << run.err;

  // The schemas know the cut entries.
  ProgramResult valid = RunProgram("/usr/bin/python3", {REPORT_VALIDATOR, "--check-output", dir.Write("out", run.out)});
  if (valid.status != 77) {
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  }
}

}  // namespace
}  // namespace agent
