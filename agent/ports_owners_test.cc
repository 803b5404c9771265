#include "ports_owners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::FakeProc;
using ::agent::testing::MakeProc;
using ::agent::testing::TempDir;
using ::testing::IsEmpty;

// --- SocketOwners ---

// A process tree whose fd links point nowhere, as a socket's link does.
class SocketOwnersTest : public ::testing::Test {
 protected:
  void Link(int pid, std::string_view fd, std::string_view target) { proc_.Fd(pid, fd, target); }

  TempDir dir_;
  FakeProc proc_{dir_};
};

TEST_F(SocketOwnersTest, FindsTheFirstOwnerOfEachInode) {
  Link(2, "0", "socket:[300]");  // a kernel thread is never an owner
  // Process 7 has no fd directory: it is gone.
  Link(9, "0", "/dev/null");
  Link(9, "1", "socket:[300]");
  Link(9, "10", "socket:[301");  // the closing bracket is optional
  Link(9, "2", "socket:[abc]");
  Link(9, "3", "pipe:[302]");
  Link(9, "4", "socket:[303]]");
  Link(11, "0", "socket:[300]");  // shared with 9, which comes first
  Link(11, "1", "socket:[302]");
  Link(11, "2", "socket:[999]");  // not asked for
  std::vector<Proc> processes = {MakeProc(2, "kthreadd", "root", true), MakeProc(7, "gone"), MakeProc(9, "sshd"),
                                 MakeProc(11, "nginx", "www-data")};

  auto owners = SocketOwners(dir_.Path("proc"), {300, 301, 302, 303}, processes);
  std::map<uint64_t, int> pids;
  for (const auto& [inode, p] : owners) pids[inode] = p.PID;
  EXPECT_EQ(pids, (std::map<uint64_t, int>{{300, 9}, {301, 9}, {302, 11}}));
  EXPECT_EQ(owners.at(302).Name, "nginx");
  EXPECT_EQ(owners.at(302).User, "www-data");

  EXPECT_THAT(SocketOwners(dir_.Path("proc"), {}, processes), IsEmpty());
  EXPECT_THAT(SocketOwners(dir_.Path("missing"), {300}, processes), IsEmpty());
}

TEST_F(SocketOwnersTest, SkipsFdDirectoriesItMayNotRead) {
  chmod(dir_.path().c_str(), 0755);
  Link(9, "1", "socket:[300]");
  Link(11, "1", "socket:[300]");
  // As another user's process is to an agent without CAP_DAC_READ_SEARCH.
  dir_.Mkdir("proc/9/fd", 0700);
  std::vector<Proc> processes = {MakeProc(9, "sshd"), MakeProc(11, "nginx")};
  int owner = testing::RunUnprivileged([&] {
    auto owners = SocketOwners(dir_.Path("proc"), {300}, processes);
    return owners.contains(300) ? owners.at(300).PID : 0;
  });
  EXPECT_EQ(owner, geteuid() == 0 ? 11 : 9);
}

// --- SocketOwnerSearch ---

// A fixture host: processes with their parents, start times and descriptors
// as fd links below proc/, listed in the order the process walk gives, by
// pid compared as text.
class FakeHost {
 public:
  struct Process {
    uint64_t start = 0;
    int ppid = 0;
    std::map<int, uint64_t> fds;  // descriptor to socket inode
  };

  std::string root() const { return proc_.Root(); }

  void Clear() {
    std::filesystem::remove_all(root());
    procs_.clear();
  }

  void Start(int pid, int ppid, uint64_t start = 0) {
    procs_[pid] = Process{start, ppid, {}};
    dir_.Mkdir(proc_.Rel(pid, "fd"));
  }
  // The child gets a copy of each of the parent's descriptors, as fork gives.
  void Fork(int parent, int child, uint64_t start = 0) {
    Start(child, parent, start);
    for (const auto& [fd, inode] : procs_.at(parent).fds) Hold(child, fd, inode);
  }
  void Exit(int pid) {
    procs_.erase(pid);
    proc_.Remove(pid);
    for (auto& [other, p] : procs_) {
      if (p.ppid == pid) p.ppid = 1;  // orphans go to init
    }
  }
  void Hold(int pid, int fd, uint64_t inode) {
    procs_.at(pid).fds[fd] = inode;
    proc_.Socket(pid, std::to_string(fd), inode);
  }
  void Close(int pid, int fd) {
    procs_.at(pid).fds.erase(fd);
    std::filesystem::remove(dir_.Path(proc_.Rel(pid, "fd/" + std::to_string(fd))));
  }

  std::vector<Proc> Processes() const {
    std::vector<Proc> out;
    for (const auto& [pid, p] : procs_) {
      Proc proc;
      proc.PID = pid;
      proc.Name = "p" + std::to_string(pid);
      proc.startTime = p.start;
      proc.ppid = p.ppid;
      out.push_back(proc);
    }
    std::sort(out.begin(), out.end(),
              [](const Proc& a, const Proc& b) { return std::to_string(a.PID) < std::to_string(b.PID); });
    return out;
  }

  const std::map<int, Process>& procs() const { return procs_; }

 private:
  TempDir dir_;
  FakeProc proc_{dir_};
  std::map<int, Process> procs_;
};

std::map<uint64_t, int> Pids(const std::map<uint64_t, Proc>& owners) {
  std::map<uint64_t, int> out;
  for (const auto& [inode, p] : owners) out[inode] = p.PID;
  return out;
}

// A host where init (1) and a daemon (50) are there from the start with a
// few idle processes, the daemon listening on 100.
class SocketOwnerSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void Reset() {
    host_.Clear();
    search_ = SocketOwnerSearch();
    host_.Start(1, 0);
    for (int pid : {20, 30, 40, 60, 70}) host_.Start(pid, 1);
    host_.Start(50, 1);
    host_.Hold(50, 3, 100);
  }

  // The search's owners, checked against the search of every process, and
  // the fd directories it read.
  std::map<uint64_t, int> Find(const std::set<uint64_t>& inodes) {
    const uint64_t before = search_.counts().fdDirs;
    std::vector<Proc> processes = host_.Processes();
    std::map<uint64_t, int> got = Pids(search_.Find(host_.root(), inodes, processes));
    EXPECT_EQ(got, Pids(SocketOwners(host_.root(), inodes, processes)));
    read_ = search_.counts().fdDirs - before;
    return got;
  }

  FakeHost host_;
  SocketOwnerSearch search_;
  uint64_t read_ = 0;
};

TEST_F(SocketOwnerSearchTest, NewListenerIsLookedForInNewProcessesAndTheirParents) {
  EXPECT_EQ(Find({100}), (std::map<uint64_t, int>{{100, 50}}));
  const uint64_t everyProcess = search_.counts().everyProcess;

  host_.Start(80, 1);
  host_.Hold(80, 4, 101);
  EXPECT_EQ(Find({100, 101}), (std::map<uint64_t, int>{{100, 50}, {101, 80}}));
  EXPECT_EQ(read_, 3u) << "the new process, its parent and the owner of 100";
  EXPECT_EQ(search_.counts().everyProcess, everyProcess);
}

TEST_F(SocketOwnerSearchTest, RemovedSocketIsDropped) {
  host_.Hold(60, 3, 101);
  EXPECT_EQ(Find({100, 101}), (std::map<uint64_t, int>{{100, 50}, {101, 60}}));
  const uint64_t everyProcess = search_.counts().everyProcess;
  host_.Close(60, 3);
  EXPECT_EQ(Find({100}), (std::map<uint64_t, int>{{100, 50}}));
  EXPECT_EQ(read_, 1u) << "only the owner of 100, to see it still holds it";
  EXPECT_EQ(search_.counts().everyProcess, everyProcess);
}

// The owner of 100 is followed by 70 that shares it; when the owner's
// socket can no longer be its own, every process is searched for it.
TEST_F(SocketOwnerSearchTest, OwnerThatIsGoneBringsTheSearchOfEveryProcess) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> change;
    std::map<uint64_t, int> want;
  } cases[] = {
      {"owner exits", [](FakeHost& h) { h.Exit(50); }, {{100, 70}}},
      {"owner closes its copy", [](FakeHost& h) { h.Close(50, 3); }, {{100, 70}}},
      {"pid reused by a process without it",
       [](FakeHost& h) {
         h.Exit(50);
         h.Start(50, 1, 999);
       },
       {{100, 70}}},
      {"pid reused by a process that listens anew",
       [](FakeHost& h) {
         h.Exit(50);
         h.Start(50, 1, 999);
         h.Hold(50, 3, 102);
       },
       {{100, 70}, {102, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    host_.Hold(70, 3, 100);
    Find({100});
    const uint64_t everyProcess = search_.counts().everyProcess;
    c.change(host_);
    std::set<uint64_t> inodes = {100, 102};
    EXPECT_EQ(Find(inodes), c.want);
    EXPECT_EQ(search_.counts().everyProcess, everyProcess + 1);
  }
}

// A socket two processes hold goes to the one that comes first in the walk's
// order, pids compared as text, whichever of them the search reads first.
TEST_F(SocketOwnerSearchTest, SharedSocketKeepsTheFirstOwnerInOrder) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> change;
    std::set<uint64_t> inodes;  // differ from {100, 101}, the first search's
    std::map<uint64_t, int> want;
  } cases[] = {
      // Forked after the last search from the owner it comes before ("200" < "50").
      {"worker of the owner before it", [](FakeHost& h) { h.Fork(50, 200); }, {100}, {{100, 200}}},
      {"worker of the owner after it", [](FakeHost& h) { h.Fork(50, 55); }, {100}, {{100, 50}}},
      // An old process listens anew and forks: the child is new, the parent not.
      {"new socket of an old parent before its worker",
       [](FakeHost& h) {
         h.Hold(30, 5, 102);
         h.Fork(30, 35);
       },
       {100, 101, 102},
       {{100, 50}, {101, 30}, {102, 30}}},
      {"new socket of an old parent after its worker",
       [](FakeHost& h) {
         h.Hold(30, 5, 102);
         h.Fork(30, 2000);
       },
       {100, 101, 102},
       {{100, 50}, {101, 2000}, {102, 2000}}},
      // As a service manager hands the socket it listens on to the service.
      {"socket passed down two generations",
       [](FakeHost& h) {
         h.Hold(1, 9, 102);
         h.Fork(1, 90);
         h.Fork(90, 91);
         h.Close(90, 9);
       },
       {100, 101, 102},
       {{100, 50}, {101, 30}, {102, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    host_.Hold(30, 4, 101);
    Find({100, 101});
    const uint64_t everyProcess = search_.counts().everyProcess;
    c.change(host_);
    EXPECT_EQ(Find(c.inodes), c.want);
    EXPECT_EQ(search_.counts().everyProcess, everyProcess);
  }
}

// A socket whose holder the agent cannot see costs one search of every
// process, not one each time the set changes.
TEST_F(SocketOwnerSearchTest, UnownedInodeIsNotSearchedForEachTime) {
  EXPECT_EQ(Find({100, 555}), (std::map<uint64_t, int>{{100, 50}}));
  EXPECT_EQ(read_, 7u) << "every process";
  const uint64_t everyProcess = search_.counts().everyProcess;

  for (int pid : {81, 82, 83}) {
    host_.Start(pid, 1);
    host_.Hold(pid, 3, static_cast<uint64_t>(pid));
    EXPECT_EQ(Find({100, 555, static_cast<uint64_t>(pid)}),
              (std::map<uint64_t, int>{{100, 50}, {static_cast<uint64_t>(pid), pid}}));
    EXPECT_EQ(read_, 3u) << "the new process, its parent and the owner of 100";
  }
  EXPECT_EQ(search_.counts().everyProcess, everyProcess);

  // Found in a new process that inherits it.
  host_.Hold(40, 7, 555);
  host_.Fork(40, 84);
  EXPECT_EQ(Find({100, 555}), (std::map<uint64_t, int>{{100, 50}, {555, 40}}));

  // Once an owner is gone every process is read again, for it as well.
  host_.Exit(50);
  host_.Close(40, 7);
  EXPECT_EQ(Find({100, 555}), (std::map<uint64_t, int>{{555, 84}}));
  EXPECT_EQ(search_.counts().everyProcess, everyProcess + 1);
}

TEST_F(SocketOwnerSearchTest, UnreadableRootFindsNothingAndStartsOver) {
  std::vector<Proc> processes = host_.Processes();
  EXPECT_TRUE(search_.Find(host_.root() + "/missing", {100}, processes).empty());
  EXPECT_EQ(Find({100}), (std::map<uint64_t, int>{{100, 50}}));
}

// Random changes of the host between searches, within what the search takes
// for granted: a process gains a socket by creating it or by fork, a socket
// listens from the start or never, and no process started since the last
// search exits before the next. Each search must agree with the search of
// every process.
TEST(SocketOwnerSearchPropertyTest, AgreesWithTheSearchOfEveryProcess) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    FakeHost host;
    host.Start(1, 0);
    SocketOwnerSearch search;
    std::set<uint64_t> listening;
    std::set<int> fresh;  // started since the last search
    int nextPid = 2;
    uint64_t nextInode = 1000, clock = 1;

    for (int step = 0; step < 60; step++) {
      for (int change = pick(4); change >= 0; change--) {
        std::vector<int> pids;
        for (const auto& [pid, p] : host.procs()) pids.push_back(pid);
        const int someone = pids[static_cast<std::size_t>(pick(static_cast<int>(pids.size())))];
        const auto& fds = host.procs().at(someone).fds;
        switch (pick(7)) {
          case 0:
          case 1: {  // a fork, sometimes onto a pid that was used before
            int pid = pick(3) == 0 && nextPid > 3 ? 2 + pick(nextPid - 2) : nextPid++;
            if (host.procs().contains(pid)) break;
            host.Fork(someone, pid, clock++);
            fresh.insert(pid);
            break;
          }
          case 2:  // a new listener
            host.Hold(someone, 100 + pick(20), nextInode);
            listening.insert(nextInode++);
            break;
          case 3:  // a socket that never listens
            host.Hold(someone, 100 + pick(20), nextInode++);
            break;
          case 4:  // a descriptor closed
            if (!fds.empty()) host.Close(someone, std::next(fds.begin(), pick(static_cast<int>(fds.size())))->first);
            break;
          case 5:  // an exit
            if (someone != 1 && !fresh.contains(someone)) host.Exit(someone);
            break;
          case 6:  // a socket stops listening
            if (!listening.empty())
              listening.erase(std::next(listening.begin(), pick(static_cast<int>(listening.size()))));
            break;
        }
      }
      std::vector<Proc> processes = host.Processes();
      ASSERT_EQ(Pids(search.Find(host.root(), listening, processes)),
                Pids(SocketOwners(host.root(), listening, processes)))
          << "step " << step;
      fresh.clear();
    }
    EXPECT_LT(search.counts().everyProcess, 60u);
  }
}

}  // namespace
}  // namespace agent
