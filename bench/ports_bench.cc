// The owner search for listening sockets with 2,000 extra processes that each
// hold a few descriptors (a listening socket or a socket pair among them),
// against "ss -ltnup" on the same host, which lists the same sockets with
// their processes. Both read every fd link of every process in the worst case.
// And the tick at 3,000 processes whose set of listening sockets changes each
// time, which the owner cache searches again only where it may have changed.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// The processes and listening inodes as one sample sees them.
struct HostView {
  std::shared_ptr<agent::UserCache> users = agent::NewUserCache("/etc/passwd");
  std::unique_ptr<agent::ProcSampler> procs = agent::NewProcSampler("/proc", users);
  agent::PortWatch watch{"/proc", "/", users};
  std::vector<agent::Proc> processes = procs->Sample(agent::Instant::Now());
  std::set<uint64_t> inodes;

  HostView() {
    watch.Sample(processes);
    inodes = watch.inodes();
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
    host.watch = agent::PortWatch("/proc", "/", host.users);
    benchmark::DoNotOptimize(host.watch.Sample(host.processes));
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

// One listener that comes and goes between samples. As a service started and
// stopped: every other tick a new child listens on the loopback address, and
// on the next it is gone. Or as a long-running process that opens and closes
// a port: the benchmark's own process, whose descriptors every search before
// has read.
class ChurningListener {
 public:
  enum Holder { kNone = 0, kNewProcess = 1, kOldProcess = 2 };
  explicit ChurningListener(Holder holder) : holder_(holder) {}
  ~ChurningListener() { Close(); }
  ChurningListener(const ChurningListener&) = delete;
  ChurningListener& operator=(const ChurningListener&) = delete;

  void Toggle() {
    if (open_) {
      Close();
    } else if (holder_ == kNewProcess) {
      StartChild();
    } else if (holder_ == kOldProcess) {
      fd_ = Listen();
      open_ = true;
    }
  }

 private:
  static int Listen() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 1);
    return fd;
  }

  void StartChild() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      Listen();
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      while (true) pause();
    }
    close(ready[1]);
    char byte;
    if (pid < 0 || read(ready[0], &byte, 1) != 1) std::abort();
    close(ready[0]);
    child_ = pid;
    open_ = true;
  }

  void Close() {
    if (!open_) return;
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = 0;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    open_ = false;
  }

  Holder holder_;
  bool open_ = false;
  pid_t child_ = 0;
  int fd_ = -1;
};

// The port list of each tick, the set of listening sockets changing between
// ticks as ChurningListener makes it (range(1)), with range(0) idle extra
// processes. The processes are sampled outside the timing, as the collector
// has them before it asks for the ports.
void BM_PortsListenerChurn(benchmark::State& state) {
  bench::Children extra(static_cast<int>(state.range(0)));
  ChurningListener listener(static_cast<ChurningListener::Holder>(state.range(1)));
  HostView host;
  for (auto _ : state) {
    state.PauseTiming();
    listener.Toggle();
    host.processes = host.procs->Sample(agent::Instant::Now());
    state.ResumeTiming();
    benchmark::DoNotOptimize(host.watch.Sample(host.processes));
  }
  state.counters["procs"] = static_cast<double>(host.processes.size());
}

// The whole sample under the same churn, to compare with range(1) = 0, the
// sample whose sockets stay the same.
void BM_SampleListenerChurn(benchmark::State& state) {
  bench::Children extra(static_cast<int>(state.range(0)));
  ChurningListener listener(static_cast<ChurningListener::Holder>(state.range(1)));
  auto c = agent::NewCollector("bench", agent::DefaultConfig());
  c->Sample(agent::Instant::Now());
  for (auto _ : state) {
    state.PauseTiming();
    listener.Toggle();
    state.ResumeTiming();
    c->Sample(agent::Instant::Now());
  }
  state.counters["procs"] = c->state().current().Procs;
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
BENCHMARK(BM_PortsListenerChurn)
    ->ArgsProduct({{3000}, {ChurningListener::kNewProcess, ChurningListener::kOldProcess}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleListenerChurn)
    ->ArgsProduct({{3000}, {ChurningListener::kNone, ChurningListener::kNewProcess, ChurningListener::kOldProcess}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsListening)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
