// The web-root walk over a generated tree of 20,000 watched files (and 10,000
// unwatched ones, three levels deep) against
// "find ROOT -type f -printf '%T@ %s %p\n'", which reads the same metadata of
// every file, with the cache warm. The walk should not be slower, since it asks
// for the status of watched files only. BM_WebWalkAndCompare times the
// service's periodic work: a walk and its comparison with the kept baseline.
// BM_WebScanMemory reports the growth of private memory (RssAnon) of the
// service's path: the peak during a walk, what the kept state costs, and what
// remains after the allocator is trimmed. BM_WebStateBytes counts the bytes
// the state itself holds, steady and at the peak of a walk, through a counting
// operator new.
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
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs.h"
#include "service_memory.h"
#include "scan_results.h"
#include "scans.h"
#include "inventory_webroot.h"
#include "run_tool.h"

extern char** environ;

namespace {

// Bytes held through operator new, each block at the allocator's usable size,
// and the most held at once since the last reset. Unlike RssAnon this leaves
// out what the allocator keeps cached, so it is the state's own cost.
std::atomic<int64_t> gHeapLive{0};
std::atomic<int64_t> gHeapPeak{0};

void countBlock(void* block, int sign) {
  const int64_t bytes = sign * static_cast<int64_t>(malloc_usable_size(block));
  const int64_t now = gHeapLive.fetch_add(bytes) + bytes;
  int64_t peak = gHeapPeak.load();
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
}

// The bytes held and the peak above the count when it was made.
class HeapCount {
 public:
  HeapCount() : base_(gHeapLive.load()) { gHeapPeak.store(base_); }
  int64_t Held() const { return gHeapLive.load() - base_; }
  int64_t Peak() const { return gHeapPeak.load() - base_; }

 private:
  int64_t base_;
};

}  // namespace

// The array and nothrow forms of the library call these.
void* operator new(std::size_t n) {
  void* block = std::malloc(n == 0 ? 1 : n);
  if (block == nullptr) throw std::bad_alloc();
  countBlock(block, 1);
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  countBlock(block, -1);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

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

int RunFind(const std::string& root) { return bench::RunTool({"find", root, "-type", "f", "-printf", "%T@ %s %p\n"}); }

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

// The periodic work of the service: a walk compared with the previous one.
void BM_WebWalkAndCompare(benchmark::State& state) {
  std::vector<std::string> roots = {tree().root()};
  agent::WebScan previous = agent::ScanWebRoots(roots, {}, 20000);
  for (auto _ : state) {
    agent::WebScan now = agent::ScanWebRoots(roots, {}, 20000);
    benchmark::DoNotOptimize(agent::DiffWebRoots(previous.state, now.state, agent::kWebListLimit));
  }
  state.counters["files"] = static_cast<double>(previous.state.size());
}
BENCHMARK(BM_WebWalkAndCompare)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The comparison alone, of two walks of the same tree: every path is compared.
void BM_DiffWebRoots(benchmark::State& state) {
  std::vector<std::string> roots = {tree().root()};
  agent::WebScan previous = agent::ScanWebRoots(roots, {}, 20000);
  agent::WebScan now = agent::ScanWebRoots(roots, {}, 20000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::DiffWebRoots(previous.state, now.state, agent::kWebListLimit));
  }
}
BENCHMARK(BM_DiffWebRoots)->Unit(benchmark::kMicrosecond);

// What the state costs at the file limit: held after a walk, at the peak of
// the next walk and its comparison (both states alive), and held and at the
// peak of loading the state file (its text alive).
void BM_WebStateBytes(benchmark::State& state) {
  std::vector<std::string> roots = {tree().root()};
  (void)agent::ScanWebRoots(roots, {}, 20000);  // warms the cache
  for (auto _ : state) {
    HeapCount walk;
    std::optional<agent::WebScan> previous = agent::ScanWebRoots(roots, {}, 20000);
    const int64_t held = walk.Held();
    const int64_t walkPeak = walk.Peak();
    const double files = static_cast<double>(previous->state.size());

    HeapCount next;
    {
      agent::WebScan now = agent::ScanWebRoots(roots, {}, 20000);
      benchmark::DoNotOptimize(agent::DiffWebRoots(previous->state, now.state, agent::kWebListLimit));
    }
    const int64_t comparePeak = next.Peak() + held;

    std::string json = agent::EncodeWebState(previous->state);
    previous.reset();
    HeapCount load;
    std::optional<agent::WebState> loaded = agent::DecodeWebState(json);
    const int64_t loadHeld = load.Held();
    const int64_t loadPeak = load.Peak();

    state.counters["files"] = files;
    state.counters["state_KiB"] = static_cast<double>(held) / 1024;
    state.counters["state_B_per_file"] = static_cast<double>(held) / files;
    state.counters["walk_peak_KiB"] = static_cast<double>(walkPeak) / 1024;
    state.counters["walk_compare_peak_KiB"] = static_cast<double>(comparePeak) / 1024;
    state.counters["loaded_KiB"] = static_cast<double>(loadHeld) / 1024;
    state.counters["load_peak_KiB"] = static_cast<double>(loadPeak) / 1024;
    state.counters["state_file_KiB"] = static_cast<double>(json.size()) / 1024;
  }
}
BENCHMARK(BM_WebStateBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  const std::string state_path = agent::JoinPath(cfg.StateDir, "webroot.json");
  for (auto _ : state) {
    auto c = std::make_unique<agent::ScanResults>(state_path);
    agent::ReleaseMemory();
    int64_t base = RssAnonKiB();
    int64_t peak1 = PeakDuring([&] { agent::ScanWebNow(cfg, "/proc", *c, true); });
    int64_t after1 = RssAnonKiB();
    agent::ReleaseMemory();
    int64_t kept1 = RssAnonKiB();
    int64_t peak2 = PeakDuring([&] { agent::ScanWebNow(cfg, "/proc", *c, true); });
    agent::ReleaseMemory();
    int64_t kept2 = RssAnonKiB();

    auto fresh = std::make_unique<agent::ScanResults>(state_path);
    c.reset();
    agent::ReleaseMemory();
    int64_t base3 = RssAnonKiB();
    HeapCount loaded;
    int64_t peak3 = PeakDuring([&] { fresh->LoadWebState(); });
    const int64_t bytes = loaded.Held();
    agent::ReleaseMemory();
    int64_t kept3 = RssAnonKiB();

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
