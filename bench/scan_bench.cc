// The setuid scan over this host's real roots against
// "find ROOTS -perm /6000 -type f" over the same roots, resolved and
// de-duplicated the same way, with the cache warm. Both walk the same trees;
// the scan should not be slower, since it asks for the status of regular files
// only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs.h"
#include "service_memory.h"
#include "inventory_setuid.h"
#include "walk.h"
#include "run_tool.h"

extern char** environ;

namespace {

std::vector<std::string> HostRoots() {
  return std::vector<std::string>(agent::setuidRoots.begin(), agent::setuidRoots.end());
}

// The roots as the scan walks them: resolved, missing ones left out, each once.
std::vector<std::string> ResolvedRoots() {
  std::vector<std::string> out;
  for (const std::string& root : HostRoots()) {
    auto resolved = agent::RealPath(root);
    if (resolved && std::find(out.begin(), out.end(), *resolved) == out.end()) out.push_back(*resolved);
  }
  return out;
}

// The entries the scan examines: its visit rules without the status calls.
std::size_t EntriesExamined(const std::vector<std::string>& roots, std::size_t budget) {
  std::size_t count = 0;
  for (const std::string& root : roots) {
    bool finished = agent::Walk(root, [&](const agent::WalkEntry& e) {
      if (e.error != nullptr)
        return e.type == agent::FileType::kDirectory ? agent::WalkStep::kSkip : agent::WalkStep::kContinue;
      if (++count > budget) return agent::WalkStep::kStop;
      if (e.type == agent::FileType::kDirectory) {
        std::string_view below = std::string_view(e.path).substr(root.size());
        if (std::count(below.begin(), below.end(), '/') > 8) return agent::WalkStep::kSkip;
      }
      return agent::WalkStep::kContinue;
    });
    if (!finished) break;
  }
  return std::min(count, budget);
}

// Runs find with its output going to out_path; returns its exit status.
int RunFind(const std::vector<std::string>& roots, const char* out_path) {
  std::vector<std::string> args = {"find"};
  args.insert(args.end(), roots.begin(), roots.end());
  for (const char* a : {"-perm", "/6000", "-type", "f"}) args.emplace_back(a);
  return bench::RunTool(std::move(args), out_path);
}

void BM_ScanSetuid(benchmark::State& state) {
  std::vector<std::string> roots = HostRoots();
  std::size_t lines = agent::ScanSetuid(roots, agent::kSetuidBudget).size();  // warms the cache
  for (auto _ : state) benchmark::DoNotOptimize(agent::ScanSetuid(roots, agent::kSetuidBudget));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["entries"] = static_cast<double>(EntriesExamined(ResolvedRoots(), agent::kSetuidBudget));
}
BENCHMARK(BM_ScanSetuid)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_FindSetuid(benchmark::State& state) {
  std::vector<std::string> roots = ResolvedRoots();
  char listing[] = "/tmp/scan-bench-XXXXXX";
  int fd = mkstemp(listing);
  if (fd >= 0) close(fd);
  RunFind(roots, listing);  // warms the cache and counts the lines once
  auto content = agent::ReadFile(listing);
  unlink(listing);
  double lines = content ? static_cast<double>(std::count(content->begin(), content->end(), '\n')) : -1;
  for (auto _ : state) {
    if (RunFind(roots, "/dev/null") < 0) state.SkipWithError("find could not run");
  }
  state.counters["lines"] = lines;
}
BENCHMARK(BM_FindSetuid)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Creates `count` empty files of the mode in the directory dir_fd, named
// "session-" and a number, padded with 'x' to name_len bytes, in an order
// that is not their byte order.
void AddFiles(int dir_fd, int count, std::size_t name_len, mode_t mode) {
  for (int i = 0; i < count; i++) {
    std::string name = "session-" + std::to_string(i * 7919 % count);
    if (name.size() < name_len) name.append(name_len - name.size(), 'x');
    int fd = openat(dir_fd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (mode != 0600) fchmod(fd, mode);
      close(fd);
    }
  }
}

// A chain dir/d/d/... of `levels` directories with `files` files beside each
// "d" (which sorts before them, so every level is entered while its parent
// still holds its first window of names). Built through descriptors: the
// deepest paths are longer than the system allows.
void BuildTree(const std::string& dir, int levels, int files, std::size_t name_len, mode_t mode = 0600) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < levels && fd >= 0; level++) {
    AddFiles(fd, files, name_len, mode);
    if (level + 1 == levels) break;
    mkdirat(fd, "d", 0755);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd >= 0) close(fd);
}

struct TreeShape {
  int levels;            // 1 for a flat directory
  int files;             // beside each level's "d"; range(0) when 0
  std::size_t name_len;  // of the files' names, at least
  mode_t mode = 0600;    // of the files
};

// Private memory the scan adds at its peak on a tree of the given shape (a
// flooded temporary directory, a deep chain, a deep chain with many files at
// each level, long names): a child process sets the allocator up as the
// service does, scans and exits; its peak resident size (wait4) is set
// against that of a child that sets the allocator up and exits unscanned.
// Wall time is the scan's child and the reference child's together.
void BM_ScanSetuidFloodedPeak(benchmark::State& state, TreeShape shape) {
  char dir_template[] = "/tmp/scan-bench-flood-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  if (shape.files == 0) shape.files = static_cast<int>(state.range(0));
  if (shape.levels == 0) shape.levels = static_cast<int>(state.range(0));
  BuildTree(dir, shape.levels, shape.files, shape.name_len, shape.mode);
  // A small tree of setuid files both children scan first, so that the
  // pages of code a scan runs (shared, not private) are counted in both.
  const std::string warm = dir + "-warm";
  mkdir(warm.c_str(), 0700);
  BuildTree(warm, 2, 2, 0, 04755);
  auto peak_kb = [&](bool scan) {
    pid_t pid = fork();
    if (pid == 0) {
      agent::tuneRuntime();
      // Lines kept as the service keeps them, the smallest kMaxSetuidLines.
      auto scan_as_the_service = [](const std::string& root) {
        return agent::ScanSetuidRoots({root}, agent::kSetuidBudget, nullptr, agent::kMaxSetuidLines);
      };
      benchmark::DoNotOptimize(scan_as_the_service(warm));
      if (scan) benchmark::DoNotOptimize(scan_as_the_service(dir));
      _exit(0);
    }
    struct rusage usage {};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss);
  };
  double added = 0;
  for (auto _ : state) added = peak_kb(true) - peak_kb(false);
  state.counters["peak_added_KiB"] = added;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(warm, ec);
}
// Flat directories of range(0) files.
BENCHMARK_CAPTURE(BM_ScanSetuidFloodedPeak, flat, TreeShape{1, 0, 0})
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// range(0) levels, one file each; the scan stops entering them 9 levels down.
BENCHMARK_CAPTURE(BM_ScanSetuidFloodedPeak, deep, TreeShape{0, 1, 0})
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// Ten levels of range(0) files each: every level the scan enters is flooded.
BENCHMARK_CAPTURE(BM_ScanSetuidFloodedPeak, deep_flooded, TreeShape{10, 0, 0})
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// A flat directory of range(0) setuid files, which any user may make in /tmp.
BENCHMARK_CAPTURE(BM_ScanSetuidFloodedPeak, setuid_flood, TreeShape{1, 0, 0, 04755})
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// A flat directory of range(0) files with names of 255 bytes.
BENCHMARK_CAPTURE(BM_ScanSetuidFloodedPeak, long_names, TreeShape{1, 0, 255})
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
