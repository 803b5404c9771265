// The cut of a capped inventory list. A list that fits its cap is kept whole;
// a longer one keeps the entries of root and the system accounts first and
// shares the rest of the room fairly between the other accounts, so that no
// account can fill a list and hide another account's entries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "procfs.h"

namespace agent {

struct CappedList {
  std::vector<std::string> kept;  // ascending in byte order, each once
  std::size_t cut = 0;            // entries left out
};

// Collects the entries of a list batch by batch (a file at a time) and cuts
// them when done.
//
// The rule, when the unique entries pass the cap: privileged accounts'
// entries are kept first, their smallest when they alone pass the cap. The
// room left is shared max-min fairly between the other accounts: each keeps
// its smallest entries up to an equal share, and what an account leaves of
// its share passes on to the others. A remainder that does not divide evenly
// gives one entry more to each of the first accounts in byte order of their
// names. The result is the same whatever order the batches come in.
//
// Memory: besides one small record per account, at most four times the cap
// or the number of accounts, whichever is larger, entries are held between
// batches. Entries that can no longer be kept (beyond the current fair level
// plus one, which more entries can only lower) are dropped as soon as that
// many are held and only counted.
// Duplicates are counted once, except that an entry repeated in a later
// batch after it was dropped counts again in `cut`; which entries are kept is
// exact all the same.
class FairCap {
 public:
  explicit FairCap(std::size_t cap) : cap_(cap) {}

  void Add(std::string_view account, bool privileged, std::vector<std::string> entries);
  CappedList Finish();

 private:
  struct Account {
    std::vector<std::string> held;  // sorted, unique: the account's smallest seen
    std::size_t dropped = 0;        // entries no longer held
    std::size_t demand() const { return held.size() + dropped; }
  };

  // The room the ordinary accounts share, and each one's share of it, in
  // the order of ordinary_.
  std::vector<std::size_t> shares(std::size_t& level) const;
  void trim();

  std::size_t cap_;
  Account privileged_;
  std::map<std::string, Account, std::less<>> ordinary_;  // by account name
  std::size_t held_ = 0;                                  // entries held over all accounts
};

struct CapEntry {
  std::string entry;
  std::string account;
  bool privileged = false;
};

// The cut of a whole list at once, as FairCap makes it.
CappedList CapFairly(std::vector<CapEntry> entries, std::size_t cap);

// Logs once per list and process that it was cut:
// "ssh key list cut at 200 entries: 57 left out" (each: " each" after "entries").
void LogListCut(std::string_view list, std::size_t cap, std::size_t cut, std::string_view each = "");

// The smallest UID of an ordinary account: UID_MIN of <root>/etc/login.defs,
// 1000 when the file or the setting is missing or not a number.
uid_t ReadUIDMin(const std::string& root);
// Root, or a system account: below UID_MIN.
inline bool PrivilegedUID(uid_t uid, uid_t uid_min) { return uid == 0 || uid < uid_min; }
// The names of root and the system accounts of the password file; "root" is
// among them even when missing from it.
std::set<std::string, std::less<>> PrivilegedNames(const std::vector<PasswdEntry>& accounts, uid_t uid_min);

}  // namespace agent
