// The owner search for listening sockets with 2,000 extra processes that each
// hold a few descriptors (a listening socket or a socket pair among them),
// against "ss -ltnup" on the same host, which lists the same sockets with
// their processes. Both read every fd link of every process in the worst case.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>

#include "collector.h"
#include "config.h"
#include "ports.h"
#include "procs.h"
#include "children.h"
#include "run_tool.h"

extern char** environ;

namespace {

// Children that hold /dev/null twice and either a listening TCP socket on
// the loopback address or a socket pair.
class SocketHolders : public bench::Children {
 public:
  explicit SocketHolders(int count) : Children(count, HoldDescriptors) {}

 private:
  static void HoldDescriptors(int i) {
    open("/dev/null", O_RDONLY);
    open("/dev/null", O_WRONLY);
    if (i % 2 == 0) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      listen(fd, 1);
    } else {
      int pair[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    }
  }
};

// The processes and listening inodes as one sample of the collector sees them.
struct HostView {
  std::unique_ptr<agent::Collector> c = agent::NewCollector("bench", agent::DefaultConfig());
  std::vector<agent::Proc> processes = c->procs->Sample(agent::Instant::Now());
  std::set<uint64_t> inodes;

  HostView() {
    c->ports(processes);
    inodes = c->portInodes;
  }
};

void Counters(benchmark::State& state, const HostView& host) {
  state.counters["procs"] = static_cast<double>(host.processes.size());
  state.counters["inodes"] = static_cast<double>(host.inodes.size());
}

// Every inode found: the search stops at the last owner.
void BM_SocketOwners(benchmark::State& state) {
  SocketHolders extra(static_cast<int>(state.range(0)));
  HostView host;
  std::size_t found = 0;
  for (auto _ : state) found = agent::SocketOwners("/proc", host.inodes, host.processes).size();
  Counters(state, host);
  state.counters["found"] = static_cast<double>(found);
}

// One inode that no visible process holds: every fd link is read, as ss does.
void BM_SocketOwnersFullScan(benchmark::State& state) {
  SocketHolders extra(static_cast<int>(state.range(0)));
  HostView host;
  host.inodes.insert(UINT64_MAX);
  for (auto _ : state) benchmark::DoNotOptimize(agent::SocketOwners("/proc", host.inodes, host.processes));
  Counters(state, host);
}

// The whole port list of one sample with the owner cache emptied each time.
void BM_Ports(benchmark::State& state) {
  SocketHolders extra(static_cast<int>(state.range(0)));
  HostView host;
  for (auto _ : state) {
    host.c->portInodes.clear();
    benchmark::DoNotOptimize(host.c->ports(host.processes));
  }
  Counters(state, host);
}

// The bare system calls of the full search, with nothing around them: the
// floor that the search is measured against.
void BM_SyscallFloor(benchmark::State& state) {
  SocketHolders extra(static_cast<int>(state.range(0)));
  HostView host;
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  alignas(8) char buf[32768];
  char target[64];
  for (auto _ : state) {
    for (const agent::Proc& p : host.processes) {
      if (p.kernel) continue;
      char path[32];
      snprintf(path, sizeof path, "%d/fd", p.PID);
      int dir = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      ssize_t n;
      while ((n = getdents64(dir, buf, sizeof buf)) > 0) {
        for (ssize_t pos = 0; pos < n;) {
          const auto* e = reinterpret_cast<const struct dirent64*>(buf + pos);
          pos += e->d_reclen;
          if (e->d_name[0] != '.') benchmark::DoNotOptimize(readlinkat(dir, e->d_name, target, sizeof target));
        }
      }
      close(dir);
    }
  }
  close(proc);
  Counters(state, host);
}

void BM_SsListening(benchmark::State& state) {
  SocketHolders extra(static_cast<int>(state.range(0)));
  HostView host;
  for (auto _ : state) {
    if (bench::RunTool({"ss", "-ltnup"}) != 0) {
      state.SkipWithError("ss could not run");
      break;
    }
  }
  Counters(state, host);
}

BENCHMARK(BM_SocketOwners)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocketOwnersFullScan)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ports)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyscallFloor)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SsListening)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
