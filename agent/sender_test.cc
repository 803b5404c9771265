/*
 * Tests the sender in two layers: Encode and post are checked one call at a time, and the queued
 * path (Enqueue, WaitIdle, the spool under the state directory, the lost counters and the log) is
 * checked end to end. A Receiver on loopback answers each request from a comma-separated script
 * and records what it got. QuickSender and SetRetryDelays keep retries from waiting. StderrCapture
 * pins the exact log lines. SetWallClock lets the age of a spooled report be set by hand.
 */
#include "sender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::StderrCapture;

using ::agent::testing::ErrorOfKind;
using ::agent::testing::ErrorText;
using ::agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using ::agent::testing::Gunzip;
using ::agent::testing::Heartbeat;

// The body starts with a fixed gzip header and unpacks to exactly the compact JSON from
// EncodeJSON, so the same report always encodes to the same bytes.
TEST(EncodeTest, GzipOfTheCompactJson) {
  Result<std::string> body = Encode(Heartbeat());
  ASSERT_TRUE(body);
  // No name, no comment, time zero, maximum compression, system unknown.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  EXPECT_EQ(body->substr(0, 10), header);
  EXPECT_EQ(Gunzip(*body), *EncodeJSON(Heartbeat()));
}

// Encoding fails rather than writing a value that JSON cannot hold;
// ReportThatCannotBeEncodedIsLost covers NaN on the queued path.
TEST(EncodeTest, NonFiniteNumberFails) {
  HeartbeatMsg m = Heartbeat();
  m.Mem = -INFINITY;
  EXPECT_THAT(Encode(m), ErrorText("json: unsupported value: -Inf"));
}

// ---- Delivery against a real receiver on loopback ----

using ::agent::testing::BodyOf;
using ::agent::testing::DeadURL;
using ::agent::testing::JsonOf;
using ::agent::testing::kWait;
using ::agent::testing::Numbered;
using ::agent::testing::QuickSender;
using ::agent::testing::Receiver;
using ::agent::testing::ScopedEnv;
using ::agent::testing::SpoolName;
using ::agent::testing::SpoolNames;
using ::agent::testing::TestCA;
using ::agent::testing::TestConfig;

// Runs once over plain HTTP and once over TLS. For TLS, SSL_CERT_FILE points at the test CA so the
// receiver's certificate is trusted.
TEST(PostTest, SendsTheHeadersAndTheBody) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ScopedEnv ca("SSL_CERT_FILE", tls ? std::optional<std::string>(TestCA::Get().ca_cert) : std::nullopt);
    Receiver receiver("200", tls);
    TempDir state;
    Sender sender(TestConfig(receiver.URL(), state.path()), "9.9.9");
    const std::string body = BodyOf(7);
    ASSERT_TRUE(sender.post(body));
    EXPECT_EQ(sender.sentMsgs(), 1);
    // sentBytes counts the encoded body as posted, the same size the Content-Length header
    // carries.
    EXPECT_EQ(sender.sentBytes(), static_cast<int64_t>(body.size()));

    std::vector<nlohmann::json> requests = receiver.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/agent/v1/report");
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer tok-123");
    EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(r["headers"]["Content-Encoding"], "gzip");
    EXPECT_EQ(r["headers"]["User-Agent"], "kestrelmoor-agent/9.9.9");
    EXPECT_EQ(r["headers"]["Content-Length"], std::to_string(body.size()));
    EXPECT_EQ(r["body"], JsonOf(7));
  }
}

// One receiver and one sender serve all cases in order, so resyncs is cumulative. After 205 it
// stays at 1, showing that only 205 calls OnResync. A 205 is still a success and counts in
// sentMsgs.
TEST(PostTest, StatusDecidesTheOutcome) {
  struct Case {
    int status;
    std::string error;  // empty: success
    bool retry;
    int resyncs;  // OnResync calls so far
  };
  const std::vector<Case> cases = {
      {200, "", false, 0},
      {204, "", false, 0},
      {205, "", false, 1},
      {400, "report refused (HTTP 400)", false, 1},
      {413, "report refused (HTTP 413)", false, 1},
      {401, "token rejected (HTTP 401): check the token in /etc/kestrelmoor-agent/agent.conf", false, 1},
      {403, "token rejected (HTTP 403): check the token in /etc/kestrelmoor-agent/agent.conf", false, 1},
      {302, "retry later: HTTP 302", true, 1},
      {307, "retry later: HTTP 307", true, 1},
      {404, "retry later: HTTP 404", true, 1},
      {429, "retry later: HTTP 429", true, 1},
      {503, "retry later: HTTP 503", true, 1},
  };
  std::string script;
  // Joins the statuses into one script, e.g. "200,204,205,...", which the receiver answers one
  // request at a time.
  for (const Case& c : cases) script += (script.empty() ? "" : ",") + std::to_string(c.status);
  Receiver receiver(script);
  TempDir state;
  Sender sender(TestConfig(receiver.URL(), state.path()), "9.9.9");
  int resyncs = 0;
  sender.SetOnResync([&] { resyncs++; });
  int64_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Status result = sender.post(BodyOf(1));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
      accepted++;
    } else {
      EXPECT_THAT(result, ErrorText(c.error));
      // Only transport trouble and statuses outside 2xx, 400, 401, 403 and 413 are marked
      // retry-later. A refusal or a rejected token is final.
      EXPECT_EQ(!result && Is(result.error(), ErrorKind::kRetryLater), c.retry);
    }
    EXPECT_EQ(resyncs, c.resyncs);
    EXPECT_EQ(sender.sentMsgs(), accepted);
  }
  // Redirects are answers, never followed.
  for (const nlohmann::json& r : receiver.Requests()) EXPECT_FALSE(r.contains("followed")) << r.dump();
  // Exactly one request per post means post never retries on its own; retries belong to the queued
  // path.
  EXPECT_EQ(receiver.Requests().size(), cases.size());
}

// Both CA variables are unset so the TLS receiver's certificate comes from an unknown CA. The
// broken receiver resets the first connection and sends garbage to the second.
TEST(PostTest, TransportFailuresAreRetryable) {
  TempDir state;
  ScopedEnv no_ca_file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv no_ca_dir("SSL_CERT_DIR", std::nullopt);
  Receiver broken("reset,garbage");
  Receiver untrusted("200", true);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"no server", DeadURL()},
      {"reset", broken.URL()},
      {"garbage", broken.URL()},
      {"certificate of an unknown CA", untrusted.URL()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender sender(TestConfig(c.url, state.path()), "9.9.9");
    Status result = sender.post(BodyOf(1));
    ASSERT_THAT(result, ErrorOfKind(ErrorKind::kRetryLater));
    EXPECT_THAT(result.error().text(), StartsWith("retry later: "));
    // Each failure carries some cause after the prefix, not just the bare words.
    EXPECT_GT(result.error().text().size(), std::string("retry later: ").size());
    EXPECT_EQ(sender.sentMsgs(), 0);
  }
  // The certificate check fails during the handshake, before any request is recorded.
  EXPECT_TRUE(untrusted.Requests().empty());
}

// An empty URL fails every time, so it is reported as a plain error and not queued for retry.
TEST(PostTest, UnusableUrlIsNotRetried) {
  TempDir state;
  Sender sender(TestConfig("", state.path()), "9.9.9");
  Status result = sender.post(BodyOf(1));
  ASSERT_FALSE(result);
  EXPECT_FALSE(Is(result.error(), ErrorKind::kRetryLater)) << result.error().text();
}

TEST(SenderTest, SlowServerGetsBothReportsInOrder) {
  Receiver receiver("slow", false, "0.3");
  TempDir state;
  Sender sender(TestConfig(receiver.URL(), state.path()), "9.9.9");
  sender.Enqueue(Numbered(1));
  sender.Enqueue(Numbered(2));
  // Pending counts the report currently on the wire as well as the queued one.
  EXPECT_EQ(sender.Pending(), 2);  // the one being delivered included
  ASSERT_TRUE(sender.WaitIdle(kWait));
  EXPECT_THAT(receiver.Bodies(), ElementsAre(JsonOf(1), JsonOf(2)));
  EXPECT_EQ(sender.Pending(), 0);
  EXPECT_EQ(sender.sentMsgs(), 2);
  EXPECT_EQ(sender.sentBytes(), static_cast<int64_t>(BodyOf(1).size() + BodyOf(2).size()));
  EXPECT_TRUE(SpoolNames(state.path()).empty());
}

// With QuickSender, each Enqueue makes up to three attempts at the head of the spool. Report 1
// meets 503 three times and stays spooled. Enqueueing report 2 makes a fourth attempt that gets
// 200, then report 2 is sent.
TEST(SenderTest, RetryableFailureKeepsTheReportForTheNextEnqueue) {
  Receiver receiver("503,503,503,200");
  TempDir state;
  std::unique_ptr<Sender> sender = QuickSender(receiver.URL(), state.path());
  sender->Enqueue(Numbered(1));
  ASSERT_TRUE(sender->WaitIdle(kWait));
  EXPECT_EQ(receiver.Requests().size(), 3u);
  EXPECT_EQ(sender->Pending(), 1);
  std::vector<std::string> names = SpoolNames(state.path());
  ASSERT_EQ(names.size(), 1u);
  // The spool file holds the encoded body byte for byte, so it can be posted again without
  // re-encoding.
  EXPECT_EQ(ReadFile(JoinPath(state.Path("spool"), names[0])), BodyOf(1));

  // Nothing retries on its own; the next report brings the next attempt.
  sender->Enqueue(Numbered(2));
  ASSERT_TRUE(sender->WaitIdle(kWait));
  EXPECT_THAT(receiver.Bodies(), ElementsAre(JsonOf(1), JsonOf(1), JsonOf(1), JsonOf(1), JsonOf(2)));
  EXPECT_EQ(sender->Pending(), 0);
  EXPECT_EQ(sender->sentMsgs(), 2);
  EXPECT_TRUE(SpoolNames(state.path()).empty());
}

// Each refused report gets one request and one "report dropped" line, then the queue moves on to
// the next. Report 5 alone is delivered.
TEST(SenderTest, RefusedReportsAreDroppedWithoutRetry) {
  Receiver receiver("400,413,401,403,200");
  TempDir state;
  std::unique_ptr<Sender> sender = QuickSender(receiver.URL(), state.path());
  StderrCapture captured;
  for (int seq = 1; seq <= 5; seq++) sender->Enqueue(Numbered(seq));
  const bool idle = sender->WaitIdle(kWait);
  const std::string log = captured.Text();
  ASSERT_TRUE(idle);
  EXPECT_EQ(log,
            "report dropped: report refused (HTTP 400)\n"
            "report dropped: report refused (HTTP 413)\n"
            "report dropped: token rejected (HTTP 401): check the token in /etc/kestrelmoor-agent/agent.conf\n"
            "report dropped: token rejected (HTTP 403): check the token in /etc/kestrelmoor-agent/agent.conf\n");
  EXPECT_THAT(receiver.Bodies(), ElementsAre(JsonOf(1), JsonOf(2), JsonOf(3), JsonOf(4), JsonOf(5)));
  EXPECT_EQ(sender->Pending(), 0);
  EXPECT_EQ(sender->sentMsgs(), 1);
  EXPECT_EQ(sender->Lost(false).refused, 4);
  EXPECT_TRUE(SpoolNames(state.path()).empty());
}

// Receiver script 503,200,400: report 1's first attempt is told with 1 queued, its retry succeeds
// in the same Enqueue, and report 2's refusal is told with the refused count already raised to 1.
TEST(SenderTest, EveryPostIsToldWithTheQueueItLeft) {
  Receiver receiver("503,200,400");
  TempDir state;
  std::unique_ptr<Sender> sender = QuickSender(receiver.URL(), state.path());
  std::mutex mu;
  std::vector<std::string> told;
  sender->SetOnAttempt([&](const Status& result, const QueueSummary& queue) {
    std::lock_guard<std::mutex> lock(mu);
    told.push_back((result ? std::string("delivered") : result.error().text()) + " / " + std::to_string(queue.reports) +
                   " queued, " + std::to_string(queue.lost.refused) + " refused");
  });
  StderrCapture captured;
  sender->Enqueue(Numbered(1));
  ASSERT_TRUE(sender->WaitIdle(kWait));
  sender->Enqueue(Numbered(2));
  ASSERT_TRUE(sender->WaitIdle(kWait));
  (void)captured.Text();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(told, ElementsAre("retry later: HTTP 503 / 1 queued, 0 refused", "delivered / 0 queued, 0 refused",
                                "report refused (HTTP 400) / 0 queued, 1 refused"));
  // With an empty queue, Summary reports zero for oldestAt as well as for reports.
  QueueSummary now = sender->Summary();
  EXPECT_EQ(now.reports, 0);
  EXPECT_EQ(now.oldestAt, 0);
}

// The dead URL keeps report 1 in the spool, named after the injected wall clock. When the clock
// moves past an hour, the next Enqueue drops the head as expired and keeps only report 2.
TEST(SenderTest, HeadOlderThanAnHourIsDropped) {
  TempDir state;
  std::atomic<int64_t> now{1'700'000'000'000'000'000};
  std::unique_ptr<Sender> sender = QuickSender(DeadURL(), state.path());
  sender->SetWallClock([&] { return now.load(); });
  sender->Enqueue(Numbered(1));
  ASSERT_TRUE(sender->WaitIdle(kWait));
  EXPECT_THAT(SpoolNames(state.path()), ElementsAre(SpoolName(now)));

  const int64_t later = now + kHour + 1;
  now = later;
  sender->Enqueue(Numbered(2));
  ASSERT_TRUE(sender->WaitIdle(kWait));
  EXPECT_EQ(sender->Pending(), 1);
  EXPECT_THAT(SpoolNames(state.path()), ElementsAre(SpoolName(later)));
  EXPECT_EQ(sender->Lost(false).expired, 1);
}

TEST(SenderTest, ReportsHeldInMemoryAreSpooledWhenTheDiskAllows) {
  TempDir state;
  // A plain file at the spool path makes creating the directory fail, so reports can only be held
  // in memory.
  const std::string blocker = state.Write("spool", "a file where the spool directory should be");
  std::unique_ptr<Sender> sender = QuickSender(DeadURL(), state.path());
  StderrCapture captured;
  EXPECT_FALSE(sender->Enqueue(Numbered(1)));
  EXPECT_FALSE(sender->Enqueue(Numbered(2)));
  bool idle = sender->WaitIdle(kWait);
  EXPECT_EQ(sender->HeldInMemory(), 2);
  // Lost(true) counts reports held only in memory as lost, as at a stop; Lost(false) leaves them
  // out.
  EXPECT_EQ(sender->Lost(true).heldInMemory, 2);
  EXPECT_EQ(sender->Lost(false).heldInMemory, 0);

  ASSERT_TRUE(Remove(blocker));
  // Once the directory can be created, the new report and both held ones reach the spool, giving
  // three files.
  EXPECT_TRUE(sender->Enqueue(Numbered(3)));
  idle = sender->WaitIdle(kWait) && idle;
  const std::string log = captured.Text();
  ASSERT_TRUE(idle);
  EXPECT_EQ(sender->HeldInMemory(), 0);
  EXPECT_EQ(SpoolNames(state.path()).size(), 3u);
  // The failure is told once, and nothing claims a spool the report never reached.
  EXPECT_THAT(log, StartsWith("report held in memory only (1 queued): mkdir " + blocker + ": not a directory\n"));
  EXPECT_THAT(log, HasSubstr("report not delivered, held in memory only ("));
  EXPECT_THAT(log, HasSubstr("2 reports held in memory now kept in the spool\n"));
  EXPECT_THAT(log, Not(HasSubstr("kept in the spool (")));
}

TEST(SenderTest, SpoolOverItsLimitDropsTheOldest) {
  TempDir state;
  Config cfg = TestConfig(DeadURL(), state.path());
  // For a body of, say, 100 bytes the limit is 250: two reports fit and a third does not.
  cfg.SpoolMaxBytes = static_cast<int64_t>(BodyOf(1).size() * 5 / 2);  // room for two reports
  Sender sender(cfg, "9.9.9");
  // Three zero delays, one per attempt, so the failing retries do not slow the test.
  sender.SetRetryDelays({0, 0, 0});
  StderrCapture captured;
  for (int seq = 1; seq <= 5; seq++) sender.Enqueue(Numbered(seq));
  const bool idle = sender.WaitIdle(kWait);
  const std::string log = captured.Text();
  ASSERT_TRUE(idle);
  EXPECT_EQ(sender.Pending(), 2);
  EXPECT_EQ(SpoolNames(state.path()).size(), 2u);
  // Five reports with room for two leave three dropped, and they are counted as expired rather
  // than refused.
  EXPECT_EQ(sender.Lost(false).expired, 3);
  // One line for the first drop; the next ones wait for the quarter of an hour.
  EXPECT_THAT(log, HasSubstr("spool over spool_max_bytes (" + std::to_string(cfg.SpoolMaxBytes) +
                             " bytes): dropped the 1 oldest reports\n"));
  EXPECT_THAT(log, Not(HasSubstr("dropped the 2")));
}

// The receiver answers 503 to all six requests. Only the first failure is logged, because the
// second falls inside the same quarter hour.
TEST(SenderTest, NotDeliveredIsLoggedOncePerQuarterHour) {
  Receiver receiver("503");
  TempDir state;
  std::unique_ptr<Sender> sender = QuickSender(receiver.URL(), state.path());
  StderrCapture captured;
  sender->Enqueue(Numbered(1));
  bool idle = sender->WaitIdle(kWait);
  sender->Enqueue(Numbered(2));
  idle = sender->WaitIdle(kWait) && idle;
  const std::string log = captured.Text();
  ASSERT_TRUE(idle);
  EXPECT_EQ(log, "report not delivered, kept in the spool (1 queued): retry later: HTTP 503\n");
  EXPECT_EQ(receiver.Requests().size(), 6u);  // three attempts at the head per Enqueue
  EXPECT_EQ(sender->Pending(), 2);
}

TEST(SenderTest, ReportThatCannotBeEncodedIsLost) {
  TempDir state;
  Sender sender(TestConfig(DeadURL(), state.path()), "9.9.9");
  HeartbeatMsg m = Heartbeat();
  // A NaN cannot be encoded, so the report is neither queued nor spooled and Pending stays 0.
  m.CPU = NAN;
  sender.Enqueue(m);
  EXPECT_TRUE(sender.WaitIdle(kWait));
  EXPECT_EQ(sender.Pending(), 0);
  EXPECT_TRUE(SpoolNames(state.path()).empty());
}

// Shows that destroying the sender does not wait for a delivery in progress.
TEST(SenderTest, DeliveryOutlivesTheSender) {
  Receiver receiver("slow", false, "0.3");
  TempDir state;
  auto sender = std::make_unique<Sender>(TestConfig(receiver.URL(), state.path()), "9.9.9");
  sender->Enqueue(Numbered(1));
  // Polls for up to about five seconds until the slow receiver has the request.
  for (int i = 0; i < 500 && receiver.Requests().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sender.reset();  // returns while the answer is still on its way
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // After the sender is gone, the delivery already under way still reaches the receiver, and no
  // further request is made.
  EXPECT_EQ(receiver.Requests().size(), 1u);
}

}  // namespace
}  // namespace agent
