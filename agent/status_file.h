// The status file: a small JSON record that the running service keeps in its
// state directory, so that `status` can tell, without any network and without
// disturbing the service, whether the reports are getting through. The service
// rewrites it whole (a reader sees the old or the new record, never a mix) at
// the end of each tick and after each delivery attempt.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "error.h"
#include "sender.h"

namespace agent {

inline constexpr const char kStatusFileName[] = "status.json";

// Times are whole seconds since the Unix epoch; 0 stands for never, written as
// null.
struct ServiceStatus {
  int64_t pid = 0;
  uint64_t procStart = 0;  // the process's start in clock ticks after boot, which tells a reused pid
  std::string version;
  int64_t startedAt = 0;
  int64_t heartbeatS = 0;  // the heartbeat interval the service runs with
  int64_t writtenAt = 0;
  int64_t lastSampleAt = 0;
  int64_t lastDeliveredAt = 0;
  int64_t lastFailureAt = 0;
  std::string lastFailure;  // why the last failed attempt failed; empty when none failed
  int64_t spoolReports = 0;
  int64_t spoolBytes = 0;
  int64_t spoolOldestAt = 0;
  int64_t heldInMemory = 0;  // queued reports that a stop would lose
  int64_t expired = 0;       // lost since start by age or for room
  int64_t refused = 0;       // lost since start: refused by the server
};

// The record as one line of JSON.
Result<std::string> EncodeStatus(const ServiceStatus& status);
// Fails with "not a status record" for anything that is not one.
Result<ServiceStatus> DecodeStatus(std::string_view json);

// The start of the calling process in clock ticks after boot; 0 when unknown.
uint64_t ProcessStart(const std::string& proc, int64_t pid);

// The service's side: the figures the run loop and the delivery thread learn,
// written out under one lock so that the two never interleave a record.
class StatusRecorder {
 public:
  StatusRecorder(std::string path, ServiceStatus start);

  // On the run loop's thread: a sample was taken.
  void Sampled(int64_t at);
  // On the run loop's thread, once a tick is done.
  void Write(int64_t now, const QueueSummary& queue);
  // On the delivery thread, after each POST; writes the record.
  void Attempted(int64_t at, const Status& result, const QueueSummary& queue);

 private:
  void writeLocked(int64_t now, const QueueSummary& queue);

  const std::string path_;
  std::mutex mu_;
  ServiceStatus status_;  // guarded by mu_
};

}  // namespace agent
