/*
 * Computes what changed between two inventories and hashes item lists. DiffInv walks the four
 * categories that both Inv::fields overloads list in the same order. It hands each pair of lists
 * to DiffSets, which finds one-way differences with Missing and makes them sorted, unique or null
 * with Normalised. HashItems sorts a copy with sortedCopy before hashing, so item order never
 * changes the digest.
 */
#include "inventory_diff.h"

#include <algorithm>
#include <unordered_set>

#include "codec.h"

namespace agent {
namespace {

// Sorted, de-duplicated, and null when nothing is left.
StringList Normalised(std::vector<std::string> items) {
  // Checking for empty only on input is enough: a non-empty list keeps at least one item after
  // de-duplication.
  if (items.empty()) return std::nullopt;
  std::sort(items.begin(), items.end());
  return dedupSorted(std::move(items));
}

std::vector<std::string> Missing(const std::vector<std::string>& from, const std::vector<std::string>& in) {
  // Views into the strings of in, valid for this call. Repeats in from are all kept here and
  // collapse later in Normalised.
  std::unordered_set<std::string_view> present(in.begin(), in.end());
  std::vector<std::string> missing;
  for (const std::string& item : from) {
    if (!present.contains(item)) missing.push_back(item);
  }
  return missing;
}

}  // namespace

std::array<std::pair<std::string_view, StringList*>, 4> Inv::fields() {
  return {{{"ports", &Ports}, {"cron", &Cron}, {"ssh_keys", &SSHKeys}, {"setuid", &Setuid}}};
}

std::array<std::pair<std::string_view, const StringList*>, 4> Inv::fields() const {
  return {{{"ports", &Ports}, {"cron", &Cron}, {"ssh_keys", &SSHKeys}, {"setuid", &Setuid}}};
}

std::pair<StringList, StringList> DiffSets(const std::vector<std::string>& old, const std::vector<std::string>& now) {
  return {Normalised(Missing(now, old)), Normalised(Missing(old, now))};
}

std::map<std::string, SetDiff> DiffInv(const Inv& old, const Inv& now) {
  static const std::vector<std::string> kNone;
  std::map<std::string, SetDiff> diff;
  auto old_fields = old.fields();
  auto new_fields = now.fields();
  // Index i names the same category in both arrays, because both overloads list the categories in
  // one order.
  for (std::size_t i = 0; i < new_fields.size(); i++) {
    const StringList& current = *new_fields[i].second;
    if (!current) continue;
    const StringList& before = *old_fields[i].second;
    // Example: old ports {"tcp/22"} and new {"tcp/22", "tcp/80"} give added {"tcp/80"} and removed
    // null, so "ports" is reported.
    auto [added, removed] = DiffSets(before ? *before : kNone, *current);
    if (added || removed) diff.emplace(new_fields[i].first, SetDiff{std::move(added), std::move(removed)});
  }
  return diff;
}

std::string HashItems(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : sortedCopy(items)) {
    joined += item;
    joined += '\n';
  }
  if (!items.empty()) joined.pop_back();  // no line feed after the last item

  return LowerHex(Sha256(joined).substr(0, 16));
}

std::vector<std::string> sortedCopy(const std::vector<std::string>& items) {
  std::vector<std::string> copy = items;
  std::sort(copy.begin(), copy.end());
  return copy;
}

std::vector<std::string> dedupSorted(std::vector<std::string> sorted) {
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

}  // namespace agent
