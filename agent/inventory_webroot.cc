// The web-root walk and its comparison: fingerprints of watched files kept in
// a compact state ordered by path, compared by a single merge pass, and stored
// between runs as a compact JSON object.
#include "inventory_webroot.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "fs.h"
#include "json.h"
#include "text.h"
#include "walk.h"

namespace agent {
namespace {

constexpr std::array<std::string_view, 15> kWatchedExtensions = {
    ".php",      ".phtml",    ".php3", ".php4", ".php5",  ".php7", ".phar", ".inc",  //
    ".js",       ".mjs",      ".html", ".htm",  ".shtml",                            //
    ".htaccess", ".user.ini",
};

constexpr std::array<std::string_view, 6> kSkippedDirs = {"node_modules", ".git", ".svn", ".hg", "cache", ".cache"};

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Whole seconds as the kernel's tv_sec holds them: rounded toward the past.
int64_t unixSeconds(int64_t ns) {
  int64_t s = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

// Adds the path of state's file i to the list while it is shorter than
// limit; counts it in cut otherwise.
void addCapped(StringList& list, const WebState& state, std::size_t i, std::size_t limit, int64_t& cut) {
  if (!list) list.emplace();
  if (list->size() < limit) {
    state.PathInto(i, list->emplace_back());
  } else {
    ++cut;
  }
}

struct storedFingerprint {
  int64_t mtime = 0;
  int64_t size = -1;
};

// The stored "mtime:size" as numbers. Only the exact form this agent writes is
// accepted; anything else gets size -1, so it differs from every fresh
// fingerprint just as the stored text would.
storedFingerprint parseFingerprint(const std::string& value) {
  std::size_t colon = value.find(':');
  if (colon == std::string::npos) return {};
  Result<int64_t> mtime = ParseInt(std::string_view(value).substr(0, colon));
  Result<int64_t> size = ParseInt(std::string_view(value).substr(colon + 1));
  if (!mtime || !size || *size < 0 || webFingerprint(*mtime, *size) != value) return {};
  return {*mtime, *size};
}

// Reads the state file's object straight into the state: a document tree of
// 20,000 members would cost several times the state itself. Anything but one
// object of string values is refused.
class stateReader {
 public:
  explicit stateReader(WebState& state) : state_(state) {}

  bool start_object(std::size_t) { return depth_++ == 0; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(std::string& key) {
    key_ = std::move(key);
    return true;
  }
  bool string(std::string& value) {
    if (depth_ != 1) return false;
    storedFingerprint fingerprint = parseFingerprint(value);
    state_.Append(key_, fingerprint.mtime, fingerprint.size);
    return true;
  }
  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(nlohmann::json::number_integer_t) { return false; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return false; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return false; }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  WebState& state_;
  std::string key_;
  int depth_ = 0;
};

// The pending list followed by the new one, as a sorted union of at most 50;
// the paths left out are added to cut.
StringList unionList(const StringList& pending, const StringList& now, int64_t& cut) {
  std::vector<std::string> all;
  if (pending) all = *pending;
  if (now) all.insert(all.end(), now->begin(), now->end());
  all = dedupSorted(sortedCopy(all));
  if (all.size() > kWebListLimit) cut += static_cast<int64_t>(all.size() - kWebListLimit);
  return capList(std::move(all), kWebListLimit);
}

}  // namespace

bool webWatched(std::string_view name) {
  if (name == ".htaccess" || name == ".user.ini") return true;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  constexpr std::size_t kLongest = 9;  // ".htaccess"
  if (ext.size() > kLongest) return false;
  char lower[kLongest];
  for (std::size_t i = 0; i < ext.size(); ++i) lower[i] = AsciiLower(ext[i]);
  std::string_view folded(lower, ext.size());
  return std::find(kWatchedExtensions.begin(), kWatchedExtensions.end(), folded) != kWatchedExtensions.end();
}

WebScan ScanWebRoots(const std::vector<std::string>& roots, const std::vector<std::string>& excludes, int64_t maximum,
                     WalkWatch* watch) {
  std::set<std::string_view> skip(kSkippedDirs.begin(), kSkippedDirs.end());
  skip.insert(excludes.begin(), excludes.end());

  WebScan scan;
  WebState& state = scan.state;
  // The first `sorted` files are the earlier roots', in order; a root that
  // overlaps an earlier one must not count or store the same path twice.
  std::size_t sorted = 0;
  int64_t count = 0;

  for (const std::string& root : roots) {
    if (watch != nullptr) watch->Begin(root);
    Walk(root, [&](const WalkEntry& entry) {
      if (watch != nullptr && !watch->Visit(entry)) return WalkStep::kSkip;
      // Unreadable directories and a missing root are passed over.
      if (entry.error != nullptr) return WalkStep::kContinue;
      if (entry.type == FileType::kDirectory) {
        if (entry.depth > 0 && (skip.contains(entry.name) || skip.contains(entry.path))) return WalkStep::kSkip;
        return WalkStep::kContinue;
      }
      if (entry.type != FileType::kRegular) return WalkStep::kContinue;
      if (!webWatched(entry.depth == 0 ? baseName(entry.path) : entry.name)) return WalkStep::kContinue;
      if (count >= maximum) {
        scan.truncated = true;
        return WalkStep::kStop;
      }
      Result<FileInfo> info = LstatAt(entry);
      if (!info) return WalkStep::kContinue;  // vanished since the listing
      const int64_t mtime = unixSeconds(info->mtime_ns);
      if (std::optional<std::size_t> earlier = state.Find(entry.path, sorted)) {
        state.SetFingerprint(*earlier, mtime, info->size);
        return WalkStep::kContinue;
      }
      state.Append(entry.path, mtime, info->size);
      ++count;
      return WalkStep::kContinue;
    });
    // A depth-first walk in name order is not in path order ("a/b" comes
    // before "a.php"), so the files are put in order after each root.
    state.Sort();
    sorted = state.size();
    if (scan.truncated) break;
  }
  state.Compact();
  return scan;
}

WebChanges DiffWebRoots(const WebState& previous, const WebState& now, std::size_t limit) {
  WebChanges changes;
  changes.Files = static_cast<int64_t>(now.size());
  // Both sides are sorted by path, so one merge pass yields each list in order.
  std::size_t old = 0, cur = 0;
  const std::size_t oldEnd = previous.size(), curEnd = now.size();
  while (old != oldEnd || cur != curEnd) {
    const int order = cur == curEnd ? -1 : old == oldEnd ? 1 : previous.ComparePath(old, now, cur);
    if (order < 0) {
      addCapped(changes.Removed, previous, old, limit, changes.Cut);
      ++changes.NRemoved;
      ++old;
    } else if (order > 0) {
      addCapped(changes.Added, now, cur, limit, changes.Cut);
      ++changes.NAdded;
      ++cur;
    } else {
      if (!previous.SameFingerprint(old, now, cur)) {
        addCapped(changes.Changed, now, cur, limit, changes.Cut);
        ++changes.NChanged;
      }
      ++old;
      ++cur;
    }
  }
  return changes;
}

WebChanges mergeWeb(const std::optional<WebChanges>& pending, const WebChanges& now) {
  if (!pending) return now;
  WebChanges merged;
  merged.Cut = pending->Cut + now.Cut;
  merged.Added = unionList(pending->Added, now.Added, merged.Cut);
  merged.Changed = unionList(pending->Changed, now.Changed, merged.Cut);
  merged.Removed = unionList(pending->Removed, now.Removed, merged.Cut);
  merged.NAdded = pending->NAdded + now.NAdded;
  merged.NChanged = pending->NChanged + now.NChanged;
  merged.NRemoved = pending->NRemoved + now.NRemoved;
  merged.Files = now.Files;
  merged.Truncated = pending->Truncated || now.Truncated;
  return merged;
}

StringList capList(std::vector<std::string> list, std::size_t n) {
  // An empty list stays null, as in a fresh change record.
  if (list.empty()) return std::nullopt;
  if (list.size() > n) list.resize(n);
  return list;
}

std::string EncodeWebState(const WebState& state) {
  JsonWriter w;
  w.BeginObject();
  std::string path;  // one buffer for every path
  for (std::size_t i = 0; i < state.size(); ++i) {
    state.PathInto(i, path);
    w.Key(path);
    w.String(state.Fingerprint(i));
  }
  w.EndObject();
  // Only a number that is not finite fails the writer, and none is written.
  return w.Finish().value_or(std::string());
}

std::optional<WebState> DecodeWebState(std::string_view text) {
  WebState state;
  stateReader reader(state);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  // Members come in file order; a repeated path keeps its last value, as a
  // decoded object would.
  state.Sort();
  state.Compact();
  return state;
}

}  // namespace agent
