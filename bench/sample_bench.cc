// The cost of one sample of the host, on this machine as it is and with 2,000
// extra idle processes, against the floor of the bare system calls that read
// the same per-process files. The sample should be dominated by the kernel.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "children.h"
#include "collector.h"
#include "config.h"

namespace {

int CountProcesses() {
  int n = 0;
  DIR* dir = opendir("/proc");
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
  closedir(dir);
  return n;
}

void BM_Sample(benchmark::State& state) {
  bench::Children extra(static_cast<int>(state.range(0)));
  auto c = agent::NewCollector("bench", agent::DefaultConfig());
  c->Sample(agent::Instant::Now());
  for (auto _ : state) c->Sample(agent::Instant::Now());
  int procs = c->current.Procs;
  state.counters["procs"] = procs;
  state.counters["us_per_proc"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * procs, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

// Reads what the process sampler reads, with nothing around it: the listing,
// and per process the stat file, the directory owner, the exe link and the
// command line.
void ReadLikeTheSampler() {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fdopendir(dup(proc));
  char buf[4096];
  char path[sizeof(dirent::d_name) + 16];  // a name and the file below it
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    snprintf(path, sizeof path, "%s/stat", entry->d_name);
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
      close(fd);
    }
    struct stat st {};
    benchmark::DoNotOptimize(fstatat(proc, entry->d_name, &st, 0));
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
  state.counters["procs"] = procs;
  state.counters["us_per_proc"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * procs, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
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

BENCHMARK(BM_Sample)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatfsGuarded)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatfsBare)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SyscallFloor)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
