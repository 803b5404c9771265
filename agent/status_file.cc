/*
 * Encodes and decodes the status record as JSON and keeps it on disk for the running service.
 * EncodeStatus writes the keys in a fixed order, turns zero times into null and adds a derived
 * lost total. DecodeStatus needs only pid and started_at, and refuses any field of the wrong type.
 * StatusRecorder holds one ServiceStatus under a mutex. Sampled only updates it in memory, while
 * Write and Attempted fold in a QueueSummary and rewrite the whole file through writeFileAtomic,
 * so the delivery thread and the run loop never write at once.
 */
#include "status_file.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <utility>

#include "clock.h"
#include "fs.h"
#include "json.h"
#include "json_read.h"
#include "procfs.h"
#include "state_files.h"

namespace agent {
namespace {

// Owner read and write only.
constexpr mode_t kStatusFileMode = 0600;

// A time of 0 means never, and is written as null instead of as a number.
void TimeOrNull(JsonWriter& w, std::string_view key, int64_t at) {
  w.Key(key);
  if (at == 0) {
    w.Null();
  } else {
    w.Int(at);
  }
}

// An absent or null key leaves out unchanged and counts as success. Only a present non-string
// fails, which is why "last_failure":3 is refused.
bool ReadString(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadObject(const nlohmann::json& doc, ServiceStatus& s) {
  int64_t proc_start = 0;
  // The two required keys are checked first because ReadJsonInt accepts a missing key;
  // {"pid":1,"started_at":5} decodes.
  if (!doc.contains("pid") || !doc.contains("started_at")) return false;
  // The && chain stops at the first field that fails.
  bool ok = ReadJsonInt(doc, "pid", s.pid) && ReadJsonInt(doc, "proc_start", proc_start) &&
            ReadString(doc, "version", s.version) && ReadJsonInt(doc, "started_at", s.startedAt) &&
            ReadJsonInt(doc, "heartbeat_s", s.heartbeatS) && ReadJsonInt(doc, "written_at", s.writtenAt) &&
            ReadJsonInt(doc, "last_sample_at", s.lastSampleAt) &&
            ReadJsonInt(doc, "last_delivered_at", s.lastDeliveredAt) &&
            ReadJsonInt(doc, "last_failure_at", s.lastFailureAt) && ReadString(doc, "last_failure", s.lastFailure);
  // proc_start is read as a signed integer and stored as the unsigned start.
  s.procStart = static_cast<uint64_t>(proc_start);
  // The pid must be positive, so "pid":0 is refused even though it parses.
  if (!ok || s.pid <= 0) return false;

  // spool and lost may be absent, but when present each must be an object; "spool":[] is refused.
  auto spool = doc.find("spool");
  if (spool != doc.end()) {
    if (!spool->is_object()) return false;
    ok = ReadJsonInt(*spool, "reports", s.spoolReports) && ReadJsonInt(*spool, "bytes", s.spoolBytes) &&
         ReadJsonInt(*spool, "oldest_at", s.spoolOldestAt) && ReadJsonInt(*spool, "held_in_memory", s.heldInMemory);
    if (!ok) return false;
  }
  auto lost = doc.find("lost");
  if (lost != doc.end()) {
    if (!lost->is_object()) return false;
    // total is not read back. EncodeStatus recomputes it from expired and refused, so a decoded
    // record re-encodes to the same text.
    if (!ReadJsonInt(*lost, "expired", s.expired) || !ReadJsonInt(*lost, "refused", s.refused)) return false;
  }
  return true;
}

}  // namespace

// The key order is fixed, so the same record always encodes to the same text.
Result<std::string> EncodeStatus(const ServiceStatus& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("pid");
  w.Int(s.pid);
  w.Key("proc_start");
  w.Uint(s.procStart);
  w.Key("version");
  w.String(s.version);
  TimeOrNull(w, "started_at", s.startedAt);
  w.Key("heartbeat_s");
  w.Int(s.heartbeatS);
  TimeOrNull(w, "written_at", s.writtenAt);
  TimeOrNull(w, "last_sample_at", s.lastSampleAt);
  TimeOrNull(w, "last_delivered_at", s.lastDeliveredAt);
  TimeOrNull(w, "last_failure_at", s.lastFailureAt);
  w.Key("last_failure");
  // An empty failure is written as null, and ReadString reads null back as empty.
  if (s.lastFailure.empty()) {
    w.Null();
  } else {
    w.String(s.lastFailure);
  }
  w.Key("spool");
  w.BeginObject();
  w.Key("reports");
  w.Int(s.spoolReports);
  w.Key("bytes");
  w.Int(s.spoolBytes);
  TimeOrNull(w, "oldest_at", s.spoolOldestAt);
  w.Key("held_in_memory");
  w.Int(s.heldInMemory);
  w.EndObject();
  w.Key("lost");
  w.BeginObject();
  w.Key("total");
  // For example, 3 expired and 4 refused give a total of 7.
  w.Int(s.expired + s.refused);
  w.Key("expired");
  w.Int(s.expired);
  w.Key("refused");
  w.Int(s.refused);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

Result<ServiceStatus> DecodeStatus(std::string_view json) {
  // Parsing without a callback and with exceptions off turns bad text into a discarded value
  // instead of throwing. Empty or truncated input therefore ends as "not a status record".
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  ServiceStatus status;
  if (doc.is_discarded() || !doc.is_object() || !ReadObject(doc, status)) return Fail(Invalid("not a status record"));
  return status;
}

// Reads at most 4096 bytes of <proc>/<pid>/stat. A read or parse failure gives 0, the same value a
// record uses for an unknown start.
uint64_t ProcessStart(const std::string& proc, int64_t pid) {
  Result<std::string> stat = readSmall(JoinPath(proc, std::to_string(pid) + "/stat"), 4096);
  if (!stat) return 0;
  Result<PidStat> parsed = ParsePidStat(*stat);
  return parsed ? parsed->StartTime : 0;
}

StatusRecorder::StatusRecorder(std::string path, ServiceStatus start)
    : path_(std::move(path)), status_(std::move(start)) {}

void StatusRecorder::Sampled(int64_t at) {
  std::lock_guard<std::mutex> lock(mu_);
  status_.lastSampleAt = at;
}

void StatusRecorder::Write(int64_t now, const QueueSummary& queue) {
  std::lock_guard<std::mutex> lock(mu_);
  writeLocked(now, queue);
}

// A success sets only lastDeliveredAt, so the last failure and its time stay on record. Either way
// the file is rewritten with at as writtenAt.
void StatusRecorder::Attempted(int64_t at, const Status& result, const QueueSummary& queue) {
  std::lock_guard<std::mutex> lock(mu_);
  if (result) {
    status_.lastDeliveredAt = at;
  } else {
    status_.lastFailureAt = at;
    status_.lastFailure = result.error().text();
  }
  writeLocked(at, queue);
}

// The caller must hold mu_. Every spool and lost figure is replaced from the queue, so a stale
// summary overwrites newer figures.
void StatusRecorder::writeLocked(int64_t now, const QueueSummary& queue) {
  status_.writtenAt = now;
  status_.spoolReports = queue.reports;
  status_.spoolBytes = queue.bytes;
  // oldestAt is in the queue's finer time units. Instant turns it into whole Unix seconds, so
  // (kNow - 30) * kSecond + 5 becomes kNow - 30, and 0 stays 0 for an empty spool.
  status_.spoolOldestAt = queue.oldestAt == 0 ? 0 : Instant{queue.oldestAt, 0}.UnixSeconds();
  status_.heldInMemory = queue.heldInMemory;
  status_.expired = queue.lost.expired;
  status_.refused = queue.lost.refused;
  Result<std::string> json = EncodeStatus(status_);
  // When encoding fails nothing is written and the previous file stays as it was.
  if (!json) return;
  // A failed write leaves the previous record; the start-up warnings have
  // already named a state directory that cannot be written.
  (void)writeFileAtomic(path_, *json + "\n", kStatusFileMode);
}

}  // namespace agent
