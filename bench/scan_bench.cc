// The setuid scan over this host's real roots against
// "find ROOTS -perm /6000 -type f" over the same roots, resolved and
// de-duplicated the same way, with the cache warm. Both walk the same trees;
// the scan should not be slower, since it asks for the status of regular files
// only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs.h"
#include "security_setuid.h"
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
      if (e.error != nullptr) return e.type == agent::FileType::kDirectory ? agent::WalkStep::kSkip : agent::WalkStep::kContinue;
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

// Private memory the scan adds at its peak on a flooded temporary directory:
// a child process scans a flat directory of range(0) files and exits; its
// peak resident size (wait4) is set against that of a child that exits at
// once. CPU time is the scan's.
void BM_ScanSetuidFloodedPeak(benchmark::State& state) {
  char dir_template[] = "/tmp/scan-bench-flood-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const int files = static_cast<int>(state.range(0));
  for (int i = 0; i < files; i++) {
    int fd = open((dir + "/session-" + std::to_string(i * 7919 % files) + ".tmp").c_str(),
                  O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  auto peak_kb = [&](bool scan) {
    pid_t pid = fork();
    if (pid == 0) {
      if (scan) benchmark::DoNotOptimize(agent::ScanSetuid({dir}, agent::kSetuidBudget));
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
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_ScanSetuidFloodedPeak)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
