// The processes that hold listening sockets, found through the "socket:[N]"
// links of their fd directories: the search of every process in order, and
// the search kept from sample to sample that reads again only the fd
// directories whose sockets may have changed since the last one.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "procs.h"

namespace agent {

// The owning process of each inode, found through the "socket:[N]" links of the
// fd directories below root, in process order; stops once every inode has one.
std::map<uint64_t, Proc> SocketOwners(const std::string& root, const std::set<uint64_t>& inodes,
                                      const std::vector<Proc>& processes);

// The owners of a set of inodes that changes from sample to sample, the same
// as SocketOwners finds them: the first process in the given order whose fd
// links hold the inode. A call reads the processes that are new since the
// last (a pid not seen then, or seen with another start time), the owners,
// to see that they still hold their sockets, and the older ancestors of the
// new processes that hold a socket without an owner; and the other processes,
// in order, only for the sockets those leave open: one whose owner is gone or
// closed it, or a new one that none of them holds. That gives the same owners
// as reading every process as long as, between two calls, a process gains a
// socket only by creating it or by fork, a socket listens from the call it
// first appears in, and no process exits that started since the last call
// (so that the creator of a socket is an ancestor of its new holders). Inodes
// that a search of every process left unowned (another user's, say) are
// looked for again only in the processes read anyway, until another such
// search runs.
class SocketOwnerSearch {
 public:
  std::map<uint64_t, Proc> Find(const std::string& root, const std::set<uint64_t>& inodes,
                                const std::vector<Proc>& processes);

  // What the calls have read, to tell how much of the process list each took.
  struct Counts {
    uint64_t fdDirs = 0;        // fd directories opened or tried
    uint64_t everyProcess = 0;  // calls that went on to the other processes in order
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Owner {
    int pid = 0;
    uint64_t start = 0;  // Proc::startTime, to tell a reused pid
  };

  // Set by the first call that could read the proc root; the state below
  // describes that call's processes and inodes.
  bool searched_ = false;
  std::unordered_map<int, uint64_t> seen_;  // start time of each process by pid
  std::map<uint64_t, Owner> owners_;
  std::set<uint64_t> unowned_;  // held by no process a search of every process could read
  Counts counts_;
};

}  // namespace agent
