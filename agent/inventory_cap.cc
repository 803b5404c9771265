// The fair cut of the capped inventory lists (cron entries, SSH keys, ports).
#include "inventory_cap.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>

#include "fs.h"
#include "log.h"
#include "text.h"

namespace agent {
namespace {

constexpr uid_t kDefaultUIDMin = 1000;
constexpr std::size_t kLoginDefsLimit = 64 << 10;
// Trimming costs a pass over the accounts, so it waits until this many times
// the cap (or the number of accounts, when larger) are held; a trim brings
// the held entries back to at most twice the cap.
constexpr std::size_t kHeldFactor = 4;
constexpr std::size_t kNoLevel = std::numeric_limits<std::size_t>::max();

void sortUnique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Merges a batch into the sorted, unique list.
void merge(std::vector<std::string>& held, std::vector<std::string> batch) {
  sortUnique(batch);
  std::vector<std::string> out;
  out.reserve(held.size() + batch.size());
  std::set_union(std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()),
                 std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()), std::back_inserter(out));
  held = std::move(out);
}

}  // namespace

void FairCap::Add(std::string_view account, bool privileged, std::vector<std::string> entries) {
  if (entries.empty()) return;
  Account* a = &privileged_;
  if (!privileged) {
    auto it = ordinary_.find(account);
    if (it == ordinary_.end()) it = ordinary_.emplace(std::string(account), Account{}).first;
    a = &it->second;
  }
  held_ -= a->held.size();
  merge(a->held, std::move(entries));
  // Privileged entries are kept first, so no more than the cap of them is ever needed.
  if (privileged && a->held.size() > cap_) {
    a->dropped += a->held.size() - cap_;
    a->held.resize(cap_);
  }
  held_ += a->held.size();
  if (held_ > kHeldFactor * std::max<std::size_t>({cap_, ordinary_.size(), 1})) trim();
}

std::vector<std::size_t> FairCap::shares(std::size_t& level) const {
  const std::size_t room = cap_ - std::min(cap_, privileged_.demand());
  std::vector<std::size_t> demand;
  demand.reserve(ordinary_.size());
  for (const auto& [name, account] : ordinary_) demand.push_back(account.demand());
  level = kNoLevel;
  if (std::accumulate(demand.begin(), demand.end(), std::size_t{0}) <= room) return demand;

  // Water-filling: the smallest demands are met whole while they fit an
  // equal share of what is left; the others get that share.
  std::vector<std::size_t> order(demand.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return demand[a] < demand[b]; });
  std::vector<std::size_t> share(demand.size(), kNoLevel);
  std::size_t left = room;
  std::size_t accounts = demand.size();
  for (std::size_t i : order) {
    if (demand[i] > left / accounts) break;
    share[i] = demand[i];
    left -= demand[i];
    accounts--;
  }
  // Every account still open wants more than the level, so each can take
  // one more of the remainder; they go in name order.
  level = left / accounts;
  std::size_t extra = left % accounts;
  for (std::size_t& s : share) {
    if (s != kNoLevel) continue;
    s = level + (extra > 0 ? 1 : 0);
    if (extra > 0) extra--;
  }
  return share;
}

void FairCap::trim() {
  std::size_t level = kNoLevel;
  std::vector<std::size_t> share = shares(level);
  if (level == kNoLevel) return;
  // More entries only lower the level, so no account can later keep more
  // than the level and one. At level 0 the few accounts that keep one entry
  // stay those they are: later accounts only take room.
  std::size_t i = 0;
  held_ = privileged_.held.size();
  for (auto& [name, account] : ordinary_) {
    const std::size_t bound = level == 0 ? share[i] : level + 1;
    if (account.held.size() > bound) {
      account.dropped += account.held.size() - bound;
      account.held.resize(bound);
      account.held.shrink_to_fit();
    }
    held_ += account.held.size();
    i++;
  }
}

CappedList FairCap::Finish() {
  std::size_t level = kNoLevel;
  std::vector<std::size_t> share = shares(level);
  CappedList out;
  std::size_t demand = privileged_.demand();
  out.kept = std::move(privileged_.held);
  std::size_t i = 0;
  for (auto& [name, account] : ordinary_) {
    demand += account.demand();
    const std::size_t keep = std::min(share[i++], account.held.size());
    out.kept.insert(out.kept.end(), std::make_move_iterator(account.held.begin()),
                    std::make_move_iterator(account.held.begin() + static_cast<std::ptrdiff_t>(keep)));
  }
  ordinary_.clear();
  held_ = 0;
  // The same text under two accounts is one entry of the list.
  sortUnique(out.kept);
  out.cut = demand - out.kept.size();
  return out;
}

CappedList CapFairly(std::vector<CapEntry> entries, std::size_t cap) {
  // One entry per text: a privileged account's claim first, then the first
  // account in byte order.
  std::sort(entries.begin(), entries.end(), [](const CapEntry& a, const CapEntry& b) {
    if (a.entry != b.entry) return a.entry < b.entry;
    if (a.privileged != b.privileged) return a.privileged;
    return a.account < b.account;
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const CapEntry& a, const CapEntry& b) { return a.entry == b.entry; }),
                entries.end());
  FairCap fair(cap);
  for (CapEntry& e : entries) fair.Add(e.account, e.privileged, {std::move(e.entry)});
  return fair.Finish();
}

void LogListCut(std::string_view list, std::size_t cap, std::size_t cut, std::string_view each) {
  std::string line(list);
  line += " cut at " + std::to_string(cap) + " entries";
  line += each;
  line += ": " + std::to_string(cut) + " left out";
  LogOnce(std::string("cut:") + std::string(list), line);
}

uid_t ReadUIDMin(const std::string& root) {
  Result<std::string> content = readSmall(JoinPath(root, "etc/login.defs"), kLoginDefsLimit);
  if (!content) return kDefaultUIDMin;
  uid_t found = kDefaultUIDMin;
  LineReader lines(*content, content->size() + 1);
  std::string_view line;
  while (lines.Next(line)) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2 || f[0] != "UID_MIN") continue;
    // As for the tools that read the file, the last setting wins.
    Result<uint64_t> value = ParseUint(f[1]);
    found = value && *value <= std::numeric_limits<uint32_t>::max() ? static_cast<uid_t>(*value) : kDefaultUIDMin;
  }
  return found;
}

std::set<std::string, std::less<>> PrivilegedNames(const std::vector<PasswdEntry>& accounts, uid_t uid_min) {
  std::set<std::string, std::less<>> names = {"root"};
  for (const PasswdEntry& e : accounts) {
    if (PrivilegedUID(e.UID, uid_min)) names.insert(e.Name);
  }
  return names;
}

}  // namespace agent
