// The cost of one sample of the host, and of its process walk, on this
// machine as it is and with 1,000 and 3,000 extra idle processes, each against
// the floor of the bare system calls that read the same files. Both should be
// dominated by the kernel.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "children.h"
#include "collector.h"
#include "config.h"
#include "disk.h"
#include "fs.h"
#include "procs.h"

namespace {

int CountProcesses() {
  int n = 0;
  DIR* dir = opendir("/proc");
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
  closedir(dir);
  return n;
}

void SetCounters(benchmark::State& state, int procs) {
  state.counters["procs"] = procs;
  state.counters["us_per_proc"] = benchmark::Counter(static_cast<double>(state.iterations()) * procs,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The first sample also searches the owners of the listening sockets, which
// later samples do again only when the sockets change: it is left out.
void BM_Sample(benchmark::State& state) {
  bench::Children extra(static_cast<int>(state.range(0)));
  auto c = agent::NewCollector("bench", agent::DefaultConfig());
  c->Sample(agent::Instant::Now());
  for (auto _ : state) c->Sample(agent::Instant::Now());
  SetCounters(state, c->state().current().Procs);
}

// The process walk alone, as the sample makes it.
void BM_ProcessWalk(benchmark::State& state) {
  bench::Children extra(static_cast<int>(state.range(0)));
  auto sampler = agent::NewProcSampler("/proc", agent::NewUserCache("/etc/passwd"));
  std::size_t procs = sampler->Sample(agent::Instant::Now()).size();
  for (auto _ : state) benchmark::DoNotOptimize(sampler->Sample(agent::Instant::Now()));
  SetCounters(state, static_cast<int>(procs));
}

// Which processes the floor reads the exe link and command line of.
enum class Links {
  kEvery,           // every process, deciding nothing
  kLikeTheSampler,  // not of kernel threads nor of processes in uninterruptible sleep
};

// Whether the stat line names a kernel thread (PF_KTHREAD in its flags, the
// seventh field after the name) or a process in uninterruptible sleep: the
// least the sampler learns from it before it reads the links.
bool SkippedBySampler(const char* stat, ssize_t n) {
  if (n <= 0) return true;
  const char* end = stat + n;
  const char* close = static_cast<const char*>(memrchr(stat, ')', static_cast<std::size_t>(n)));
  if (close == nullptr || close + 2 >= end) return true;
  if (close[2] == 'D') return true;
  const char* field = close + 1;
  for (int i = 0; i < 6 && field != nullptr; i++) {
    field = static_cast<const char*>(memchr(field + 1, ' ', static_cast<std::size_t>(end - field - 1)));
  }
  if (field == nullptr) return true;
  return (strtoul(field + 1, nullptr, 10) & agent::kPFKthread) != 0;
}

// Reads what the process sampler reads, with nothing around it: the listing,
// and per process the stat file, the directory owner, the exe link and the
// command line.
void ReadLikeTheSampler(Links links = Links::kEvery) {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fdopendir(dup(proc));
  char buf[4096];
  char path[sizeof(dirent::d_name) + 16];  // a name and the file below it
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    snprintf(path, sizeof path, "%s/stat", entry->d_name);
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    ssize_t n = -1;
    if (fd >= 0) {
      n = read(fd, buf, sizeof buf);
      benchmark::DoNotOptimize(n);
      close(fd);
    }
    struct stat st {};
    benchmark::DoNotOptimize(fstatat(proc, entry->d_name, &st, 0));
    if (links == Links::kLikeTheSampler && SkippedBySampler(buf, n)) continue;
    snprintf(path, sizeof path, "%s/exe", entry->d_name);
    benchmark::DoNotOptimize(readlinkat(proc, path, buf, sizeof buf));
    snprintf(path, sizeof path, "%s/cmdline", entry->d_name);
    fd = openat(proc, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      benchmark::DoNotOptimize(fstat(fd, &st));
      benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
      close(fd);
    }
  }
  closedir(dir);
  close(proc);
}

void BM_SyscallFloor(benchmark::State& state) {
  bench::Children extra(static_cast<int>(state.range(0)));
  int procs = CountProcesses();
  for (auto _ : state) ReadLikeTheSampler();
  SetCounters(state, procs);
}

// One open, one read and one close, as the least any reader of the file does.
void ReadOnce(const char* path) {
  static char buf[64 * 1024];  // above every table read here on a small server
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
  close(fd);
}

// Reads what the whole sample reads, in its order, with nothing around it:
// the counters, the mount table, one statfs per kept mount, the process walk
// (the links only where the sampler reads them), the socket tables and the
// host's names. Of the password file the user
// names come from, only the status, which tells whether they changed.
void ReadLikeTheWholeSample(const std::vector<std::string>& mount_points) {
  for (const char* path : {"/proc/stat", "/proc/meminfo", "/proc/vmstat", "/proc/net/dev", "/proc/loadavg",
                           "/proc/uptime", "/proc/self/mountinfo"}) {
    ReadOnce(path);
  }
  for (const std::string& point : mount_points) {
    struct statfs st {};
    benchmark::DoNotOptimize(statfs(point.c_str(), &st));
  }
  struct stat passwd {};
  benchmark::DoNotOptimize(stat("/etc/passwd", &passwd));
  ReadLikeTheSampler(Links::kLikeTheSampler);
  for (const char* path :
       {"/proc/sys/net/ipv4/ip_local_port_range", "/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6",
        "/proc/sys/kernel/hostname", "/proc/sys/kernel/osrelease", "/etc/os-release"}) {
    ReadOnce(path);
  }
}

// The mounts the sample measures, chosen once as it chooses them.
std::vector<std::string> SampledMountPoints() {
  std::vector<std::string> points;
  for (const agent::Mount& m : agent::ParseMountInfo(agent::ReadFile("/proc/self/mountinfo").value_or(""))) {
    points.push_back(m.Point);
  }
  return points;
}

void BM_SampleFloor(benchmark::State& state) {
  bench::Children extra(static_cast<int>(state.range(0)));
  const std::vector<std::string> points = SampledMountPoints();
  int procs = CountProcesses();
  for (auto _ : state) ReadLikeTheWholeSample(points);
  SetCounters(state, procs);
  state.counters["mounts"] = static_cast<double>(points.size());
}

// One mount's statfs as the sample makes it, on a thread of its own with a
// deadline, against the bare call.
void BM_StatfsGuarded(benchmark::State& state) {
  agent::StatfsGuard guard;
  for (auto _ : state) benchmark::DoNotOptimize(guard.Stat("/"));
}

void BM_StatfsBare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::statDisk("/"));
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Extra processes: none (the host as it is), 1,000 and 3,000. With
// repetitions the spread comes with the median.
void ExtraProcesses(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
  b->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
}

BENCHMARK(BM_Sample)->Apply(ExtraProcesses);
BENCHMARK(BM_SampleFloor)->Apply(ExtraProcesses);
BENCHMARK(BM_ProcessWalk)->Apply(ExtraProcesses);
BENCHMARK(BM_SyscallFloor)->Apply(ExtraProcesses);
BENCHMARK(BM_StatfsGuarded)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatfsBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
