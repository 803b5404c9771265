#include "spool.h"

#include <algorithm>
#include <cstdio>

#include "fs.h"
#include "log.h"
#include "text.h"

namespace agent {
namespace {

constexpr mode_t kSpoolFileMode = 0600;

// "1700000000000000000.json.gz" -> 1700000000000000000; a name without the
// suffix is read whole.
Result<int64_t> NameTime(std::string_view name) {
  if (name.ends_with(kSpoolSuffix)) name.remove_suffix(sizeof kSpoolSuffix - 1);
  return ParseInt(name);
}

// Removes an entry of any kind that has no place in the spool; an empty
// directory goes too, a full one stays.
void RemoveForeign(const std::string& path, std::string_view why) {
  const bool removed = std::remove(path.c_str()) == 0;
  LogLine("spool entry " + path + " " + std::string(why) + (removed ? ": removed" : ": could not be removed"));
}

}  // namespace

std::string SpoolDir(const Config& cfg) { return JoinPath(cfg.StateDir, "spool"); }

bool Expired(int64_t at, int64_t now) { return now - at > kSpoolMaxAge || at - now > kSpoolMaxAhead; }

Result<std::string> WriteSpoolFile(const std::string& dir, int64_t* at, std::string_view body, bool move_on) {
  // The temporary name ends in no number, so a start after a crash removes it.
  while (true) {
    std::string path = JoinPath(dir, std::to_string(*at) + kSpoolSuffix);
    if (!Lstat(path)) {
      const std::string tmp = path + ".tmp";
      if (Status written = WriteFileSynced(tmp, body, kSpoolFileMode); !written) {
        (void)Remove(tmp);
        return Fail(written.error());
      }
      if (Status renamed = Rename(tmp, path); !renamed) {
        (void)Remove(tmp);
        return Fail(renamed.error());
      }
      return path;
    }
    if (!move_on) return Fail(Error(ErrorKind::kOther, "write " + path + ": name already taken"));
    ++*at;
  }
}

SpoolContent ReadSpool(const std::string& dir, int64_t now) {
  SpoolContent content;
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries) return content;
  for (const DirEntry& entry : *entries) {
    const std::string path = JoinPath(dir, entry.name);
    Result<int64_t> at = NameTime(entry.name);
    if (!at) {
      (void)std::remove(path.c_str());
      continue;
    }
    if (Expired(*at, now)) {
      (void)std::remove(path.c_str());
      content.expired++;
      continue;
    }
    // A link is refused rather than followed: the agent writes none, and one to
    // a device must not be opened.
    Result<std::string> body = ReadRegularFile(path, kSpoolMaxFile, Links::kRefuse);
    if (body) {
      content.reports.push_back(Spooled{*at, std::move(*body), path});
    } else if (Is(body.error(), ErrorKind::kNotRegular)) {
      RemoveForeign(path, "is not a regular file");
    } else if (Is(body.error(), ErrorKind::kTooLarge)) {
      RemoveForeign(path, "is larger than 16 MiB");
    } else if (!Is(body.error(), ErrorKind::kNotFound)) {
      LogLine("spool entry " + path + " cannot be read, left in place: " + body.error().text());
    }
  }
  std::stable_sort(content.reports.begin(), content.reports.end(),
                   [](const Spooled& a, const Spooled& b) { return a.at < b.at; });
  return content;
}

}  // namespace agent
