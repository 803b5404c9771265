// The compact web-root state. A path is split after its last '/', so the
// directory part and the base name give back its exact bytes, whatever the
// path; paths are compared as the two parts joined without joining them.
#include "inventory_webroot_state.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace agent {
namespace {

// Where a path's directory part ends: after its last '/', or at 0.
std::size_t dirLength(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Compares a1+a2 with b1+b2 in the byte order of std::string.
int compareJoined(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  std::string_view a = a1, b = b1;
  bool aLast = false, bLast = false;
  for (;;) {
    if (a.empty() && !aLast) {
      a = a2;
      aLast = true;
      continue;
    }
    if (b.empty() && !bLast) {
      b = b2;
      bLast = true;
      continue;
    }
    if (a.empty() || b.empty()) return static_cast<int>(!a.empty()) - static_cast<int>(!b.empty());
    std::size_t n = std::min(a.size(), b.size());
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
    a.remove_prefix(n);
    b.remove_prefix(n);
  }
}

}  // namespace

std::string webFingerprint(int64_t mtime, int64_t size) { return std::to_string(mtime) + ":" + std::to_string(size); }

WebState::WebState(const std::vector<File>& files) {
  for (const File& file : files) Append(file.path, file.mtime, file.size);
  Sort();
  Compact();
}

WebState::Piece WebState::store(std::string_view part) {
  Piece piece{text_.size(), static_cast<uint32_t>(part.size())};
  text_.append(part);
  return piece;
}

uint32_t WebState::internDir(std::string_view dir) {
  // The files of a directory mostly come one after another.
  if (!entries_.empty() && dirOf(entries_.back()) == dir) return entries_.back().dir;
  std::size_t hash = std::hash<std::string_view>{}(dir);
  auto [first, last] = dirsByHash_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const Piece& known = dirs_[it->second];
    if (text(known.offset, known.length) == dir) return it->second;
  }
  const auto index = static_cast<uint32_t>(dirs_.size());
  dirs_.push_back(store(dir));
  dirsByHash_.emplace(hash, index);
  return index;
}

void WebState::Append(std::string_view path, int64_t mtime, int64_t size) {
  std::size_t split = dirLength(path);
  uint32_t dir = internDir(path.substr(0, split));
  Piece name = store(path.substr(split));
  entries_.push_back(Entry{name.offset, name.length, dir, mtime, size});
}

void WebState::Sort() {
  // Names are stored in the order files are appended, so among equal paths
  // the last appended has the highest name offset.
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    int c = compareEntries(a, *this, b);
    return c != 0 ? c < 0 : a.nameOffset < b.nameOffset;
  });
  auto kept = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it + 1 != entries_.end() && compareEntries(*it, *this, *(it + 1)) == 0) continue;
    *kept++ = *it;
  }
  entries_.erase(kept, entries_.end());
}

std::optional<std::size_t> WebState::Find(std::string_view path, std::size_t n) const {
  auto end = entries_.begin() + static_cast<std::ptrdiff_t>(n);
  auto it = std::lower_bound(entries_.begin(), end, path, [this](const Entry& entry, std::string_view wanted) {
    return compareJoined(dirOf(entry), nameOf(entry), wanted, {}) < 0;
  });
  if (it == end || compareJoined(dirOf(*it), nameOf(*it), path, {}) != 0) return std::nullopt;
  return static_cast<std::size_t>(it - entries_.begin());
}

void WebState::SetFingerprint(std::size_t i, int64_t mtime, int64_t size) {
  entries_[i].mtime = mtime;
  entries_[i].size = size;
}

void WebState::Compact() {
  entries_.shrink_to_fit();
  dirs_.shrink_to_fit();
  text_.shrink_to_fit();
  std::unordered_multimap<std::size_t, uint32_t>().swap(dirsByHash_);
}

WebState::File WebState::at(std::size_t i) const {
  File file{std::string(), entries_[i].mtime, entries_[i].size};
  PathInto(i, file.path);
  return file;
}

void WebState::PathInto(std::size_t i, std::string& out) const {
  out.assign(dirOf(entries_[i]));
  out.append(nameOf(entries_[i]));
}

std::string WebState::Fingerprint(std::size_t i) const { return webFingerprint(entries_[i].mtime, entries_[i].size); }

bool WebState::SameFingerprint(std::size_t i, const WebState& other, std::size_t j) const {
  return entries_[i].mtime == other.entries_[j].mtime && entries_[i].size == other.entries_[j].size;
}

int WebState::ComparePath(std::size_t i, const WebState& other, std::size_t j) const {
  return compareEntries(entries_[i], other, other.entries_[j]);
}

int WebState::compareEntries(const Entry& a, const WebState& other, const Entry& b) const {
  if (&other == this && a.dir == b.dir) return nameOf(a).compare(nameOf(b));
  return compareJoined(dirOf(a), nameOf(a), other.dirOf(b), other.nameOf(b));
}

}  // namespace agent
