// The service against a real receiver on loopback: start-up reports, the
// start and stop lines, answers of the server, the spool across restarts,
// and HTTPS with a test CA.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "privileges.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using testing::BackgroundProgram;
using ::testing::HasSubstr;
using testing::ProgramResult;
using testing::Receiver;
using testing::RunProgram;
using testing::TempDir;
using testing::TestCA;
using testing::WaitFor;

// Compressed bytes of a request's body, as the agent counts what it sent.
int BodySize(const nlohmann::json& request) {
  return std::stoi(request["headers"]["Content-Length"].get<std::string>());
}

class RunTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& url, const std::string& extra = "") {
    return dir_.Write("agent.yaml", "token: test-token_1\nurl: " + url + "\nstate_dir: " + dir_.Path("state") +
                                        "\nsample_interval: 5s\nheartbeat_interval: 30s\n" + extra);
  }
  std::unique_ptr<BackgroundProgram> Start(const std::string& config,
                                           std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("KESTRELMOOR_AGENT_TOKEN", std::nullopt);
    env.emplace("KESTRELMOOR_AGENT_CONFIG", std::nullopt);
    return std::make_unique<BackgroundProgram>(AGENT_BINARY, std::vector<std::string>{"run", "--config", config}, env);
  }
  std::vector<std::string> SpoolFiles() {
    std::vector<std::string> names;
    for (const DirEntry& entry : ListDir(dir_.Path("state/spool")).value_or(std::vector<DirEntry>{})) {
      names.push_back(entry.name);
    }
    return names;
  }

  TempDir dir_;
};

TEST_F(RunTest, StartsWithHeartbeatAndInventoryAndStopsCleanly) {
  Receiver receiver("200");
  std::string config = Config(receiver.URL());
  auto agent = Start(config);
  ASSERT_TRUE(receiver.WaitForRequests(2)) << agent->Err();
  auto requests = receiver.Requests();
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/agent/v1/report");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer test-token_1");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "kestrelmoor-agent/0.1.0");
  nlohmann::json heartbeat = Receiver::Report(requests[0]);
  EXPECT_EQ(heartbeat["type"], "heartbeat");
  EXPECT_EQ(heartbeat["seq"], 1);
  nlohmann::json inventory = Receiver::Report(requests[1]);
  EXPECT_EQ(inventory["type"], "inventory");
  EXPECT_EQ(inventory["reason"], "install");

  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  std::string uid = std::to_string(geteuid());
  // The agent holds this process's capabilities, and they decide the checks on other users' processes.
  const Privileges held = ReadPrivileges();
  std::string skipped = std::string(held.trace_others ? "" : "exe_paths_other_users, ") +
                        (held.trace_others && held.read_others ? "" : "port_owners_other_users, ") +
                        "web_roots_not_configured";
  EXPECT_EQ(agent->Err(),
            "kestrelmoor-agent 0.1.0: sampling every 5s; heartbeat every 30s, rollup every 15m0s, events at once "
            "(min gap 1m0s) to " +
                receiver.URL() + " (uid " + uid +
                ")\n"
                "checks skipped with these permissions: " +
                skipped +
                "\n"
                "stopping (2 messages, " +
                std::to_string(BodySize(requests[0]) + BodySize(requests[1])) + " bytes sent since start)\n");
  EXPECT_TRUE(SpoolFiles().empty());

  // A second start with the same state sends no inventory.
  auto again = Start(config);
  ASSERT_TRUE(receiver.WaitForRequests(3)) << again->Err();
  usleep(500'000);
  requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Receiver::Report(requests[2])["type"], "heartbeat");
  EXPECT_EQ(Receiver::Report(requests[2])["seq"], 1);
  EXPECT_EQ(again->Stop(SIGINT), 0);
}

TEST_F(RunTest, ResyncAnswerBringsAnInventoryOnTheNextTick) {
  Receiver receiver("205,200");
  auto agent = Start(Config(receiver.URL()));
  // The heartbeat is answered 205; the first tick (5 s) then sends a full inventory again.
  ASSERT_TRUE(receiver.WaitForRequests(3, 15)) << agent->Err();
  auto requests = receiver.Requests();
  EXPECT_EQ(Receiver::Report(requests[1])["reason"], "install");
  bool resynced = false;
  for (std::size_t i = 2; i < requests.size(); i++) {
    nlohmann::json report = Receiver::Report(requests[i]);
    if (report["type"] == "inventory") resynced = report["reason"] == "resync";
  }
  EXPECT_TRUE(resynced) << agent->Err();
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

TEST_F(RunTest, UnavailableServerKeepsReportsInTheSpoolAcrossRestarts) {
  std::string first_bodies[2];
  {
    Receiver down("503");
    auto agent = Start(Config(down.URL()));
    ASSERT_TRUE(WaitFor([&] { return SpoolFiles().size() == 2; }, 10)) << agent->Err();
    ASSERT_TRUE(down.WaitForRequests(1));
    EXPECT_EQ(agent->Stop(SIGTERM), 0);  // ends at once, though delivery is waiting to retry
    std::vector<std::string> files = SpoolFiles();
    ASSERT_EQ(files.size(), 2u);
    for (int i = 0; i < 2; i++) first_bodies[i] = ReadFile(dir_.Path("state/spool/" + files[i])).value();
    // The spool holds exactly what is posted: the same report, gzip-compressed.
    auto requests = down.Requests();
    EXPECT_EQ(testing::Gunzip(first_bodies[0]).value_or(""), requests[0]["body"].get<std::string>());
  }
  Receiver up("200");
  auto agent = Start(Config(up.URL()));
  ASSERT_TRUE(up.WaitForRequests(3)) << agent->Err();
  auto requests = up.Requests();
  EXPECT_EQ(Receiver::Report(requests[0])["type"], "heartbeat");
  EXPECT_EQ(Receiver::Report(requests[1])["type"], "inventory");
  EXPECT_EQ(Receiver::Report(requests[2])["type"], "heartbeat");
  EXPECT_EQ(Receiver::Report(requests[0])["seq"], 1);
  EXPECT_EQ(Receiver::Report(requests[2])["seq"], 1);  // the new run counts again
  EXPECT_TRUE(WaitFor([&] { return SpoolFiles().empty(); }, 5));
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

TEST_F(RunTest, RejectedTokenDropsReportsAndNamesTheConfiguration) {
  Receiver receiver("401");
  std::string config = Config(receiver.URL());
  auto agent = Start(config);
  ASSERT_TRUE(agent->WaitForErr("report dropped", 10));
  ASSERT_TRUE(WaitFor([&] { return SpoolFiles().empty() && receiver.Requests().size() == 2; }, 10));
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  EXPECT_THAT(agent->Err(),
              HasSubstr("report dropped: token rejected (HTTP 401): check the token in " + config + "\n"));
}

TEST_F(RunTest, RedirectIsNeverFollowed) {
  Receiver receiver("302");
  auto agent = Start(Config(receiver.URL()));
  ASSERT_TRUE(receiver.WaitForRequests(1));
  usleep(300'000);
  for (const nlohmann::json& request : receiver.Requests()) EXPECT_FALSE(request.contains("followed"));
  EXPECT_EQ(SpoolFiles().size(), 2u);  // kept for a retry
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

TEST_F(RunTest, HttpsWithATrustedTestCA) {
  Receiver receiver("200", true);
  std::string config = Config(receiver.URL());
  auto agent = Start(config, {{"SSL_CERT_FILE", TestCA::Get().ca_cert}});
  ASSERT_TRUE(receiver.WaitForRequests(2)) << agent->Err();
  EXPECT_EQ(Receiver::Report(receiver.Requests()[0])["type"], "heartbeat");
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

TEST_F(RunTest, HttpsWithAnUntrustedCertificateKeepsReports) {
  Receiver receiver("200", true);
  // The system store does not know the test CA.
  auto agent = Start(Config(receiver.URL()), {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
  ASSERT_TRUE(WaitFor([&] { return SpoolFiles().size() == 2; }, 10)) << agent->Err();
  usleep(500'000);
  EXPECT_TRUE(receiver.Requests().empty());
  EXPECT_EQ(SpoolFiles().size(), 2u);
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

// The default bundle is read only when a certificate fails against the
// default directory alone; a CA found in the bundle and nowhere else must
// still be trusted. A mount namespace puts the test CA into the system bundle
// for this one run.
TEST_F(RunTest, HttpsWithTheTestCAOnlyInTheSystemBundle) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount over the system bundle";
  if (ProgramResult ns = RunProgram("/usr/bin/unshare", {"--mount", "/bin/true"}); ns.status != 0) {
    GTEST_SKIP() << "unshare --mount fails here: " << ns.err;
  }
  char* resolved = realpath(X509_get_default_cert_file(), nullptr);
  if (resolved == nullptr) GTEST_SKIP() << "no system bundle at " << X509_get_default_cert_file();
  const std::string system_bundle = resolved;
  free(resolved);
  const std::string bundle =
      dir_.Write("bundle.pem", ReadFile(system_bundle).value_or("") + ReadFile(TestCA::Get().ca_cert).value_or(""));
  const std::string no_certificates = dir_.Mkdir("no-certificates", 0755);

  Receiver receiver("200", true);
  std::string config = Config(receiver.URL());
  BackgroundProgram agent("/usr/bin/unshare",
                          {"--mount", "--", "/bin/sh", "-c", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                           "sh", bundle, system_bundle, AGENT_BINARY, "run", "--config", config},
                          {{"SSL_CERT_FILE", std::nullopt},
                           {"SSL_CERT_DIR", no_certificates},
                           {"KESTRELMOOR_AGENT_TOKEN", std::nullopt},
                           {"KESTRELMOOR_AGENT_CONFIG", std::nullopt}});
  ASSERT_TRUE(receiver.WaitForRequests(2)) << agent.Err();
  EXPECT_EQ(Receiver::Report(receiver.Requests()[0])["type"], "heartbeat");
  EXPECT_EQ(agent.Stop(SIGTERM), 0);
}

TEST_F(RunTest, NoServerAtAll) {
  // A port that nothing listens on: the reports wait in the spool, the service runs on.
  auto agent = Start(Config("http://127.0.0.1:9"));
  ASSERT_TRUE(WaitFor([&] { return SpoolFiles().size() == 2; }, 10)) << agent->Err();
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace agent
