/*
 * Tests status_file. A full record survives encode, decode and encode byte for byte, with the lost
 * total derived. A fresh record writes its never-times as null. Each malformed input fails with
 * "not a status record" while the minimal pid and started_at object passes. StatusRecorder's file
 * follows samples, failures, deliveries and queue summaries in the order they arrive.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs.h"
#include "status_file.h"
#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::ErrorText;
using ::agent::testing::StatusRecord;
using ::agent::testing::TempDir;

constexpr int64_t kNow = 1800000000;  // 2027-01-15 08:00:00 UTC

ServiceStatus Record() { return StatusRecord(kNow); }

TEST(StatusFileTest, RecordRoundTripsAndNeverIsNull) {
  ServiceStatus s = Record();
  s.lastFailureAt = kNow - 900;
  s.lastFailure = "retry later: HTTP 503";
  s.spoolReports = 2;
  s.spoolBytes = 1500;
  s.spoolOldestAt = kNow - 600;
  s.heldInMemory = 1;
  s.expired = 3;
  s.refused = 4;
  Result<std::string> json = EncodeStatus(s);
  ASSERT_TRUE(json);
  nlohmann::json doc = nlohmann::json::parse(*json);
  // 3 expired plus 4 refused give a total of 7.
  EXPECT_EQ(doc["lost"], nlohmann::json::parse(R"({"total":7,"expired":3,"refused":4})"));
  EXPECT_EQ(doc["spool"]["oldest_at"], kNow - 600);

  Result<ServiceStatus> back = DecodeStatus(*json);
  ASSERT_TRUE(back);
  // Comparing the re-encoded text checks every field and the key order at once.
  EXPECT_EQ(*EncodeStatus(*back), *json);

  // A default record with only pid and startedAt set, so every other time is 0.
  ServiceStatus started;
  started.pid = 7;
  started.startedAt = kNow;
  Result<std::string> fresh = EncodeStatus(started);
  ASSERT_TRUE(fresh);
  doc = nlohmann::json::parse(*fresh);
  for (const char* never : {"last_sample_at", "last_delivered_at", "last_failure_at", "last_failure"}) {
    EXPECT_TRUE(doc[never].is_null()) << never;
  }
  EXPECT_TRUE(doc["spool"]["oldest_at"].is_null());
}

TEST(StatusFileTest, AnythingButARecordIsRefused) {
  // In order: no JSON, null, an array, an empty object, no started_at, a string pid, pid 0, spool
  // as an array, a numeric last_failure, a fractional count and an unterminated object.
  for (const char* bad :
       {"", "null", "[]", "{}", "{\"pid\":1}", R"({"pid":"1","started_at":5})", R"({"pid":0,"started_at":5})",
        R"({"pid":1,"started_at":5,"spool":[]})", R"({"pid":1,"started_at":5,"last_failure":3})",
        R"({"pid":1,"started_at":5,"lost":{"refused":-0.5}})", "{\"pid\":1,\"started_at\":5"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(DecodeStatus(bad), ErrorText("not a status record"));
  }
  EXPECT_TRUE(DecodeStatus(R"({"pid":1,"started_at":5})"));
}

TEST(StatusFileTest, RecorderWritesWhatTheServiceLearned) {
  TempDir dir;
  const std::string path = dir.Path("state/status.json");
  StatusRecorder recorder(path, Record());

  QueueSummary queue;
  queue.reports = 1;
  queue.bytes = 321;
  // The queue's time has finer units than seconds; the 5 extra units are dropped, so the record
  // gets kNow - 30.
  queue.oldestAt = (kNow - 30) * kSecond + 5;
  queue.lost.expired = 2;
  recorder.Sampled(kNow - 10);
  recorder.Attempted(kNow - 5, Fail(Error(ErrorKind::kRetryLater, "retry later: HTTP 502")), queue);
  Result<ServiceStatus> written = DecodeStatus(*ReadFile(path));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->lastSampleAt, kNow - 10);
  EXPECT_EQ(written->lastFailureAt, kNow - 5);
  EXPECT_EQ(written->lastFailure, "retry later: HTTP 502");
  // A failure leaves lastDeliveredAt alone, so it keeps Record()'s kNow - 120.
  EXPECT_EQ(written->lastDeliveredAt, kNow - 120);  // as the record began
  EXPECT_EQ(written->spoolReports, 1);
  EXPECT_EQ(written->spoolBytes, 321);
  EXPECT_EQ(written->spoolOldestAt, kNow - 30);
  EXPECT_EQ(written->expired, 2);
  EXPECT_EQ(written->writtenAt, kNow - 5);

  // A delivery keeps the last failure for the record; the tick's write
  // brings the queue up to date.
  recorder.Attempted(kNow - 2, Status{}, queue);
  // An empty QueueSummary zeroes the spool figures, and an oldestAt of 0 stays 0 instead of going
  // through Instant.
  recorder.Write(kNow, QueueSummary{});
  written = DecodeStatus(*ReadFile(path));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->lastDeliveredAt, kNow - 2);
  EXPECT_EQ(written->lastFailure, "retry later: HTTP 502");
  EXPECT_EQ(written->spoolReports, 0);
  EXPECT_EQ(written->spoolOldestAt, 0);
  EXPECT_EQ(written->writtenAt, kNow);
  // The atomic writes leave no file named .tmp beside the record.
  EXPECT_FALSE(Lstat(path + ".tmp"));
}

}  // namespace
}  // namespace agent
