// The web-root walk over a generated tree of 20,000 watched files (and 10,000
// unwatched ones, three levels deep) against
// "find ROOT -type f -printf '%T@ %s %p\n'", which reads the same metadata of
// every file, with the cache warm. The walk should not be slower, since it asks
// for the status of watched files only. BM_WebScanMemory reports the growth of
// private memory (RssAnon) of the service's path: the peak during a walk, what
// the kept state costs, and what remains after the allocator is trimmed.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "collector.h"
#include "fs.h"
#include "memory.h"
#include "security_webroot.h"
#include "run_tool.h"

extern char** environ;

namespace {

constexpr int kTop = 20, kSub = 10, kWatched = 100, kUnwatched = 50;  // 20,000 + 10,000 files

// The generated tree, made once and removed at exit.
class Tree {
 public:
  Tree() {
    char dir[] = "/tmp/webroot-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    base_ = dir;
    root_ = base_ + "/www";
    const char* exts[] = {".php", ".js", ".html", ".inc"};
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        std::string d = root_ + "/site" + std::to_string(t) + "/module" + std::to_string(s);
        (void)agent::MkdirAll(d + "/assets", 0755);
        for (int f = 0; f < kWatched; ++f) {
          std::string name = d + "/handler_" + std::to_string(f) + exts[f % 4];
          (void)agent::WriteFile(name, std::string(static_cast<std::size_t>(f % 7), 'x'), 0644);
        }
        for (int f = 0; f < kUnwatched; ++f) {
          (void)agent::WriteFile(d + "/assets/image_" + std::to_string(f) + ".png", "", 0644);
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }

 private:
  std::string base_, root_;
};

const Tree& tree() {
  static Tree t;
  return t;
}

int RunFind(const std::string& root) {
  return bench::RunTool({"find", root, "-type", "f", "-printf", "%T@ %s %p\n"});
}

void BM_ScanWebRoots(benchmark::State& state) {
  std::vector<std::string> roots = {tree().root()};
  std::size_t files = agent::ScanWebRoots(roots, {}, 20000).state.size();  // warms the cache
  for (auto _ : state) benchmark::DoNotOptimize(agent::ScanWebRoots(roots, {}, 20000));
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ScanWebRoots)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_FindWebRoot(benchmark::State& state) {
  RunFind(tree().root());  // warms the cache
  for (auto _ : state) {
    if (RunFind(tree().root()) != 0) state.SkipWithError("find could not run");
  }
}
BENCHMARK(BM_FindWebRoot)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int64_t RssAnonKiB() {
  auto status = agent::ReadFile("/proc/self/status");
  if (!status) return -1;
  std::size_t at = status->find("RssAnon:");
  return at == std::string::npos ? -1 : std::strtoll(status->c_str() + at + 8, nullptr, 10);
}

// The highest RssAnon seen while work runs, sampled every 200 µs.
int64_t PeakDuring(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{RssAnonKiB()};
  std::thread sampler([&] {
    while (!done.load()) {
      int64_t now = RssAnonKiB();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return std::max(peak.load(), RssAnonKiB());
}

// The service's sequence: a baseline walk, a walk compared with it (both with
// the state file written), then a restart's load of that file. Figures are KiB
// above the RssAnon before the first walk.
void BM_WebScanMemory(benchmark::State& state) {
  agent::tuneRuntime();
  agent::Config cfg;
  cfg.WebRoots = {tree().root()};
  cfg.StateDir = tree().base() + "/state";
  (void)agent::ScanWebRoots(cfg.WebRoots, {}, 20000);  // warms the cache
  for (auto _ : state) {
    auto c = std::make_unique<agent::Collector>();
    c->cfg = cfg;
    agent::ReleaseMemory();
    int64_t base = RssAnonKiB();
    int64_t peak1 = PeakDuring([&] { c->ScanWebNow(true); });
    int64_t after1 = RssAnonKiB();
    agent::ReleaseMemory();
    int64_t kept1 = RssAnonKiB();
    int64_t peak2 = PeakDuring([&] { c->ScanWebNow(true); });
    agent::ReleaseMemory();
    int64_t kept2 = RssAnonKiB();

    auto fresh = std::make_unique<agent::Collector>();
    fresh->cfg = cfg;
    c.reset();
    agent::ReleaseMemory();
    int64_t base3 = RssAnonKiB();
    int64_t peak3 = PeakDuring([&] { fresh->LoadWebState(); });
    agent::ReleaseMemory();
    int64_t kept3 = RssAnonKiB();

    std::size_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(fresh->mu);
      bytes = fresh->webPrev->files.capacity() * sizeof(agent::WebState::File);
      for (const auto& f : fresh->webPrev->files) bytes += f.path.size() > 15 ? f.path.capacity() + 1 : 0;
    }
    state.counters["walk1_peak_KiB"] = static_cast<double>(peak1 - base);
    state.counters["walk1_after_KiB"] = static_cast<double>(after1 - base);
    state.counters["walk1_trimmed_KiB"] = static_cast<double>(kept1 - base);
    state.counters["walk2_peak_KiB"] = static_cast<double>(peak2 - base);
    state.counters["walk2_trimmed_KiB"] = static_cast<double>(kept2 - base);
    state.counters["load_peak_KiB"] = static_cast<double>(peak3 - base3);
    state.counters["load_trimmed_KiB"] = static_cast<double>(kept3 - base3);
    state.counters["state_bytes_KiB"] = static_cast<double>(bytes) / 1024;
  }
}
BENCHMARK(BM_WebScanMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
