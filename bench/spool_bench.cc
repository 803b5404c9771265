// What keeping a report on disk costs the run loop: writing one spool file
// synced to the disk under a temporary name and renamed, against a plain
// write as the spool once did, and reading a spool of a hundred reports at
// start. Runs in $KM_BENCH_DIR (default /var/tmp), which should be on the
// disk the state directory lives on: syncing to a memory file system is free.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "fs.h"
#include "spool.h"

namespace {

constexpr int64_t kNow = 1'700'000'000'000'000'000;

// Compressed reports look random; a heartbeat is about 1 KB, a rollup 10 KB.
std::string ReportBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string BenchDir(const char* name) {
  const char* base = std::getenv("KM_BENCH_DIR");
  std::string dir = agent::JoinPath(base != nullptr && *base != '\0' ? base : "/var/tmp", name);
  (void)agent::MkdirAll(dir, 0700);
  return dir;
}

void BM_SpoolWriteSynced(benchmark::State& state) {
  const std::string dir = BenchDir("km-spool-bench");
  const std::string body = ReportBytes(static_cast<std::size_t>(state.range(0)));
  int64_t at = kNow;
  for (auto _ : state) {
    agent::Result<std::string> path = agent::WriteSpoolFile(dir, &at, body, true);
    if (!path) {
      state.SkipWithError(path.error().text().c_str());
      break;
    }
    (void)agent::Remove(*path);
  }
}
BENCHMARK(BM_SpoolWriteSynced)->Arg(1 << 10)->Arg(10 << 10)->UseRealTime();

void BM_SpoolWritePlain(benchmark::State& state) {
  const std::string dir = BenchDir("km-spool-bench");
  const std::string body = ReportBytes(static_cast<std::size_t>(state.range(0)));
  const std::string path = agent::JoinPath(dir, std::to_string(kNow) + agent::kSpoolSuffix);
  for (auto _ : state) {
    if (agent::Status written = agent::WriteFile(path, body, 0600); !written) {
      state.SkipWithError(written.error().text().c_str());
      break;
    }
    (void)agent::Remove(path);
  }
}
BENCHMARK(BM_SpoolWritePlain)->Arg(1 << 10)->Arg(10 << 10)->UseRealTime();

void BM_ReadSpoolOfAHundred(benchmark::State& state) {
  const std::string dir = BenchDir("km-spool-read-bench");
  const std::string body = ReportBytes(4 << 10);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100; i++) {
      (void)agent::WriteFile(agent::JoinPath(dir, std::to_string(kNow + i) + agent::kSpoolSuffix), body, 0600);
    }
    state.ResumeTiming();
    agent::SpoolContent content = agent::ReadSpool(dir, kNow);
    benchmark::DoNotOptimize(content.reports.data());
    state.PauseTiming();
    for (const agent::Spooled& report : content.reports) (void)agent::Remove(report.file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReadSpoolOfAHundred);

}  // namespace
