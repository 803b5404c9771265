// Feeds arbitrary bytes to every /proc parser and the password file parser and
// checks what must hold for any content: no crash, percentages within 0..100
// and never NaN, error texts that stay on one line, and account fields that
// hold neither a separator nor a line end.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "procfs.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckPct(double pct) { Check(!std::isnan(pct) && pct >= 0 && pct <= 100); }

// Error texts go into one-line log and report fields. A quoted field cannot
// carry a line end, since fields are split at white space.
void CheckErr(const agent::MaybeError& err) {
  if (!err) return;
  Check(!err->text().empty());
  Check(err->text().find('\n') == std::string::npos);
  Check(err->text().find('\r') == std::string::npos);
  Check(err->kind() == agent::ErrorKind::kInvalid);
}

// Counters straight from the input bytes, to reach the extremes that decimal
// text rarely does.
template <typename T>
T FromBytes(const uint8_t* data, size_t size, size_t offset) {
  T out{};
  uint64_t words[sizeof(T) / sizeof(uint64_t)] = {};
  for (size_t i = 0; i < sizeof(words) && offset + i < size; i++) {
    reinterpret_cast<uint8_t*>(words)[i] = data[offset + i];
  }
  std::memcpy(&out, words, sizeof(words));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);

  agent::ProcStat stat = agent::ParseProcStat(content);
  CheckErr(stat.err);
  Check(stat.cores >= 0);
  if (!stat.err) Check(stat.cores >= 1);
  CheckPct(agent::CPUPercent(agent::CPUTimes{}, stat.cpu));
  CheckPct(agent::CPUPercent(stat.cpu, agent::CPUTimes{}));
  // The two halves as a previous and a current sample.
  agent::ProcStat first = agent::ParseProcStat(content.substr(0, size / 2));
  agent::ProcStat second = agent::ParseProcStat(content.substr(size / 2));
  CheckPct(agent::CPUPercent(first.cpu, second.cpu));
  CheckPct(agent::CPUPercent(FromBytes<agent::CPUTimes>(data, size, 0), FromBytes<agent::CPUTimes>(data, size, 64)));

  agent::MemInfoResult mem = agent::ParseMemInfo(content);
  CheckErr(mem.err);
  Check(mem.err.has_value() == (mem.mem.Total == 0));
  CheckPct(mem.mem.UsedPct());
  CheckPct(mem.mem.SwapPct());
  Check(mem.mem.SwapUsed() <= mem.mem.SwapTotal);
  agent::MemInfo raw = FromBytes<agent::MemInfo>(data, size, 0);
  CheckPct(raw.UsedPct());
  CheckPct(raw.SwapPct());
  Check(raw.SwapUsed() <= raw.SwapTotal);

  agent::ParseVMStat(content);

  agent::LoadAvg load = agent::ParseLoadAvg(content);
  CheckErr(load.err);
  if (load.err && load.err->text() == "short loadavg") {
    Check(load.load[0] == 0 && load.load[1] == 0 && load.load[2] == 0);
  }

  agent::Uptime up = agent::ParseUptime(content);
  CheckErr(up.err);
  if (up.err) Check(up.seconds == 0);

  agent::ParseNetDev(content);

  std::string os = agent::ParseOSRelease(content);
  Check(os.find('\n') == std::string::npos);
  Check(os.size() <= size);

  bool virt = agent::virtualIface(content);
  if (content == "lo") Check(virt);

  agent::Result<agent::PidStat> pid = agent::ParsePidStat(content);
  if (pid) {
    Check(pid->Name.size() + 2 <= size);
    Check(content.find(pid->Name) != std::string_view::npos);
  } else {
    Check(pid.error().text() == "bad stat" || pid.error().text() == "short stat");
    Check(pid.error().kind() == agent::ErrorKind::kInvalid);
  }

  for (const agent::PasswdEntry& e : agent::ParsePasswd(content)) {
    for (const std::string* field : {&e.Name, &e.Home, &e.Shell}) {
      Check(field->find(':') == std::string::npos);
      Check(field->find('\n') == std::string::npos);
    }
    Check(!e.Name.starts_with('#'));
  }
  return 0;
}
