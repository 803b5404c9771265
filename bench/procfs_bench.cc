// The /proc parsers on this machine's own files, read once at start: each
// sample cycle runs them all, so their cost per parse is the figure of interest.
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "procfs.h"

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each file is read on first use and kept, so every iteration parses the
// same bytes.
const std::string& Content(const char* path) {
  static std::map<std::string, std::string> cache;
  auto [it, inserted] = cache.try_emplace(path);
  if (inserted) it->second = ReadFile(path);
  return it->second;
}

template <typename Parse>
void Run(benchmark::State& state, const char* path, Parse parse) {
  const std::string& content = Content(path);
  for (auto _ : state) {
    auto result = parse(content);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
  state.counters["input_bytes"] = static_cast<double>(content.size());
}

void BM_ParseProcStat(benchmark::State& state) { Run(state, "/proc/stat", agent::ParseProcStat); }
void BM_ParseMemInfo(benchmark::State& state) { Run(state, "/proc/meminfo", agent::ParseMemInfo); }
void BM_ParseVMStat(benchmark::State& state) { Run(state, "/proc/vmstat", agent::ParseVMStat); }
void BM_ParseNetDev(benchmark::State& state) { Run(state, "/proc/net/dev", agent::ParseNetDev); }
void BM_ParseLoadAvg(benchmark::State& state) { Run(state, "/proc/loadavg", agent::ParseLoadAvg); }
void BM_ParseUptime(benchmark::State& state) { Run(state, "/proc/uptime", agent::ParseUptime); }

BENCHMARK(BM_ParseProcStat);
BENCHMARK(BM_ParseMemInfo);
BENCHMARK(BM_ParseVMStat);
BENCHMARK(BM_ParseNetDev);
BENCHMARK(BM_ParseLoadAvg);
BENCHMARK(BM_ParseUptime);

}  // namespace
