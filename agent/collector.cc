// One sample of the host: counters, rates, memory, disks, processes and the
// rules, in a fixed order. Nothing here fails or logs: an unreadable file
// shows up as zeros, and only /proc/stat and /proc/meminfo decide whether the
// sample is complete enough to enter the minute's accumulator.
#include "collector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fs.h"
#include "log.h"
#include "round.h"
#include "text.h"

namespace agent {
namespace {

// The most processes kept in each of TopCPU and TopMem.
constexpr std::size_t kTopListSize = 10;

// The architecture name that reports use, as the build was made for.
constexpr const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// Counter growth per second; 0 when the counter went down (reboot, reset, or
// a failed read in one of the two samples).
double Rate(uint64_t now, uint64_t before, double seconds) {
  // seconds must be positive, which Sample checks as dt > 0 before calling. For example, a counter
  // going from 1000 to 3000 over 2 s gives 1000 per second.
  return now >= before ? static_cast<double>(now - before) / seconds : 0;
}

// Whole seconds of a parsed uptime; a nonsensical value cannot overflow.
int64_t WholeSeconds(double seconds) {
  // The negated test also sends NaN to 0. 9.2e18 lies just below INT64_MAX, so larger values are
  // clamped before the cast.
  if (!(seconds > 0)) return 0;
  if (seconds >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(seconds);
}

std::string TrimmedOrEmpty(const Result<std::string>& content) {
  return content ? std::string(TrimSpace(*content)) : std::string();
}

}  // namespace

// Relies on setup_ being declared before the members that read it, since they read setup_ after it
// has been moved in.
Collector::Collector(CollectorSetup setup)
    : setup_(std::move(setup)),
      procs_(NewProcSampler(setup_.proc, setup_.users)),
      scans_(JoinPath(setup_.cfg.StateDir, "webroot.json")),
      signals_(setup_.self, setup_.cfg.CommandLines),
      ports_(setup_.proc, setup_.host, setup_.users),
      statfs_(kStatfsDeadline, setup_.statDisk) {}

// The user cache reads /etc/passwd; the other setup fields keep their defaults.
std::unique_ptr<Collector> NewCollector(std::string version, Config cfg) {
  CollectorSetup setup;
  setup.cfg = std::move(cfg);
  setup.version = std::move(version);
  setup.users = NewUserCache("/etc/passwd");
  return std::make_unique<Collector>(std::move(setup));
}

// The name is joined onto the proc root from the setup.
Result<std::string> Collector::read(std::string_view name) const { return ReadFile(JoinPath(setup_.proc, name)); }

std::vector<PasswdEntry> Collector::accounts() const {
  // Without a user cache the account list is empty.
  return setup_.users ? setup_.users->All() : std::vector<PasswdEntry>{};
}

namespace {

// Times the steps of one sample, so that a slow sample names its slowest.
class StepClock {
 public:
  // Each lap measures the time since the previous lap, or since construction for the first, and
  // the longest lap is kept with its step name.
  void Lap(const char* step) {
    const int64_t now = Instant::Now().mono_ns;
    if (now - last_ > slowest_) {
      slowest_ = now - last_;
      slowestStep_ = step;
    }
    last_ = now;
  }
  // "sample took 2.41s, more than half the sample interval (slowest step: disks 2s)",
  // or empty when the sample took at most half the interval.
  std::string SlowLine(Duration interval) const {
    const Duration took = last_ - start_;
    // For example, a 60 s interval allows 30 s: a 30 s sample stays quiet, while 30.1 s gives the
    // line.
    if (took <= interval / 2) return "";
    return "sample took " + FormatDuration(took) +
           ", more than half the sample interval (slowest step: " + slowestStep_ + " " + FormatDuration(slowest_) + ")";
  }

 private:
  const int64_t start_ = Instant::Now().mono_ns;
  int64_t last_ = start_;
  // Starts at -1, so the first lap becomes the slowest even when it takes no time.
  Duration slowest_ = -1;
  const char* slowestStep_ = "";
};

}  // namespace

// Runs counters, disks, processes, signals and ports, in that order, then stores the snapshot and
// runs the rules, which read what the earlier steps put in cur. prev_ carries the counters from
// one call to the next.
void Collector::Sample(const Instant& now) {
  StepClock steps;
  Current cur;
  cur.At = now.UnixSeconds();

  // value_or("") turns each failed read into empty input for its parser.
  ProcStat stat = ParseProcStat(read("stat").value_or(""));
  // A zero boot time keeps the last known value for the deploy context.
  if (stat.boot_time > 0) bootTime_ = stat.boot_time;
  MemInfoResult mem = ParseMemInfo(read("meminfo").value_or(""));
  bool complete = !stat.err && !mem.err;
  VMStat vm = ParseVMStat(read("vmstat").value_or(""));
  NetCounters net = ParseNetDev(read("net/dev").value_or(""));
  LoadAvg load = ParseLoadAvg(read("loadavg").value_or(""));
  std::copy(std::begin(load.load), std::end(load.load), cur.Load.begin());
  Uptime uptime = ParseUptime(read("uptime").value_or(""));

  // dt comes from Since, so the monotonic clock decides it. On the first sample prev_.taken is
  // false, so CPU, RX, TX and the swap rate stay 0.
  double dt = static_cast<double>(now.Since(prev_.at)) / kSecond;
  double swap_rate = 0;
  if (prev_.taken && dt > 0) {
    cur.CPU = round1(CPUPercent(prev_.cpu, stat.cpu));
    cur.RX = std::trunc(Rate(net.RX, prev_.net.RX, dt));
    cur.TX = std::trunc(Rate(net.TX, prev_.net.TX, dt));
    // The swap rate is swap-in plus swap-out counts per second, taken only if neither counter went
    // down.
    if (vm.swap_in >= prev_.swapIn && vm.swap_out >= prev_.swapOut) {
      swap_rate = static_cast<double>((vm.swap_in - prev_.swapIn) + (vm.swap_out - prev_.swapOut)) / dt;
    }
  }
  // Stored even when rates were skipped, so the next sample measures from this one.
  prev_ = PreviousCounters{true, now, stat.cpu, net, vm.swap_in, vm.swap_out};

  cur.Mem.Total = mem.mem.Total;
  cur.Mem.Available = mem.mem.Available;
  cur.Mem.UsedPct = round1(mem.mem.UsedPct());
  cur.Mem.SwapTotal = mem.mem.SwapTotal;
  cur.Mem.SwapUsed = mem.mem.SwapUsed();
  cur.Mem.SwapPct = round1(mem.mem.SwapPct());
  steps.Lap("counters");

  // mountinfo is read once and used twice: for the remote mount points kept for the signals, and
  // for the disk list.
  const std::string mountinfo = read("self/mountinfo").value_or("");
  remoteMounts_ = RemoteMountPoints(mountinfo);
  DiskPass disks = sampleDisks(ParseMountInfo(mountinfo), cur.At, fill_,
                               [this](const std::string& point) { return statfs_.Stat(point); });
  cur.Disks = std::move(disks.disks);
  steps.Lap("disks");

  std::vector<Proc> processes = procs_->Sample(now);
  const CommandLineForm form = setup_.cfg.CommandLines;
  // Procs counts every sampled process, while each top list keeps at most kTopListSize, by CPU and
  // by RSS.
  cur.Procs = static_cast<int>(processes.size());
  cur.TopCPU = TopBy(
      processes, kTopListSize, [](const Proc& p) { return p.CPU; }, form);
  cur.TopMem = TopBy(
      processes, kTopListSize, [](const Proc& p) { return static_cast<double>(p.RSS); }, form);
  steps.Lap("processes");

  // DeployContext points at remoteMounts_ and statfs_, which this sample has just updated.
  signals_.Update(now, processes, DeployContext{setup_.host, bootTime_, &remoteMounts_, &statfs_});
  steps.Lap("signals");
  std::vector<PortOut> listening = ports_.Sample(processes);
  // Ports stays unset when nothing listens.
  if (!listening.empty()) cur.Ports = std::move(listening);
  steps.Lap("ports");

  // The rules read the stored snapshot through current(), so they must run after SetSnapshot.
  state_.SetSnapshot(std::move(cur), readHost(uptime.seconds, stat));
  const Current& current = state_.current();

  state_.AddEvents(state_.rules().Update(now, current.Mem.UsedPct, swap_rate, current.Mem.SwapPct, current.Load[0],
                                         stat.cores, current.Disks, current.TopCPU, current.TopMem,
                                         signals_.signals()));
  steps.Lap("rules");
  if (std::string slow = steps.SlowLine(setup_.cfg.SampleInterval); !slow.empty()) LogLine(slow);

  if (!complete) return;
  // Each sample enters as a one-sample aggregate whose maxima equal its current values.
  minuteAgg figures;
  figures.n = 1;
  figures.cpu = figures.cpuMax = current.CPU;
  figures.load = current.Load[0];
  figures.mem = figures.memMax = current.Mem.UsedPct;
  figures.swap = current.Mem.SwapPct;
  figures.swapIO = swap_rate;
  figures.rx = current.RX;
  figures.tx = current.TX;
  figures.disk = disks.max_pct;
  // Floors At to the start of its minute, also for negative times. 125 gives 120, and -30 gives
  // ((-30 % 60) + 60) % 60 = 30, so the key is -60.
  state_.AddToMinute(current.At - ((current.At % 60) + 60) % 60, figures);
}

HostInfo Collector::readHost(double uptime, const ProcStat& stat) const {
  HostInfo info;
  // Arch names the target the agent was built for, not the running kernel.
  info.Arch = BuildArch();
  info.Cores = stat.cores;
  info.BootTime = stat.boot_time;
  info.UptimeS = WholeSeconds(uptime);
  info.Hostname = TrimmedOrEmpty(read("sys/kernel/hostname"));
  info.Kernel = TrimmedOrEmpty(read("sys/kernel/osrelease"));
  Result<std::string> os_release = ReadFile(JoinPath(setup_.host, "etc/os-release"));
  // Falls back to usr/lib/os-release under the host root; if neither file reads, OS is left unset.
  if (!os_release) os_release = ReadFile(JoinPath(setup_.host, "usr/lib/os-release"));
  if (os_release) info.OS = ParseOSRelease(*os_release);
  return info;
}

SkipFacts Collector::skipFacts() const {
  // Gathers what SkippedChecks and CutLists need from the setup, the state, the scans and the port
  // sampler.
  return SkipFacts{setup_.privileges, !setup_.cfg.WebRoots.empty(), state_.inventoryGaps(), scans_.Gaps(),
                   ports_.cut()};
}

std::vector<std::string> SkippedChecks(const SkipFacts& facts) {
  std::vector<std::string> skipped;
  // Another user's exe and fd links pass the ptrace read check only with
  // CAP_SYS_PTRACE, and listing their fd directory (mode 0500) needs
  // CAP_DAC_READ_SEARCH or CAP_DAC_OVERRIDE as well.
  if (!facts.privileges.trace_others) skipped.push_back("exe_paths_other_users");
  // Port owners need both privileges, so missing either one skips them.
  if (!facts.privileges.trace_others || !facts.privileges.read_others) skipped.push_back("port_owners_other_users");
  if (!facts.inventory.cronUnreadable.empty()) skipped.push_back("crontabs_unreadable");
  if (!facts.inventory.sshUnreadable.empty()) skipped.push_back("ssh_keys_unreadable");
  if (!facts.webRootsConfigured) skipped.push_back("web_roots_not_configured");
  if (facts.scans.setuidIncomplete) skipped.push_back("setuid_scan_incomplete");
  if (facts.scans.webIncomplete) skipped.push_back("web_root_scan_incomplete");
  // Every cut list also counts as a skipped check, under its own name.
  for (auto& [name, cut] : CutLists(facts)) skipped.push_back(std::move(name));
  return skipped;
}

std::vector<std::pair<std::string, std::size_t>> CutLists(const SkipFacts& facts) {
  // The fixed order here is the order of the output, and lists with a zero count are dropped.
  const std::pair<const char*, std::size_t> lists[] = {
      {"cron_entries_cut", facts.inventory.cronCut},
      {"ssh_keys_cut", facts.inventory.sshCut},
      {"ports_cut", facts.portsCut},
      {"setuid_files_cut", facts.scans.setuidCut},
      {"web_root_changes_cut", facts.scans.webCut},
  };
  std::vector<std::pair<std::string, std::size_t>> cut;
  for (const auto& [name, n] : lists) {
    if (n > 0) cut.emplace_back(name, n);
  }
  return cut;
}

}  // namespace agent
