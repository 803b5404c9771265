// Cron entries as inventory lines. The reader walks a fixed set of files below
// the host root; the parser turns one file's bytes into normalised lines, so
// that only a real change of a schedule or command changes a line.
#include "inventory_cron.h"

#include <algorithm>
#include <array>
#include <optional>

#include "fs.h"
#include "inventory_cap.h"
#include "text.h"

namespace agent {
namespace {

constexpr std::size_t kCronEntryLimit = 300;  // bytes before the "…"

constexpr std::array<std::string_view, 3> kCronDirs = {"etc/cron.d", "var/spool/cron/crontabs", "var/spool/cron"};
constexpr std::string_view kSystemCronDir = "etc/cron.d";  // root's; the others are the users' spools

// NAME=value with NAME a shell identifier: an environment line of a crontab,
// or an assignment in front of a command.
bool assignment(std::string_view word) {
  auto nameStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos || !nameStart(word.front())) return false;
  return std::all_of(word.begin() + 1, word.begin() + eq, [&](char c) { return nameStart(c) || IsAsciiDigit(c); });
}

// A job line in the program form: the schedule (five fields, or one "@"
// word), the user column of a system crontab, and the program; the command's
// leading assignments are dropped. Nullopt for an environment line and for a
// line too short to hold a command. The kept words are redacted together: a
// well-formed schedule holds no secret, but a broken line may hold one there.
std::optional<std::string> cronProgram(const std::vector<std::string_view>& parts, bool userColumn) {
  if (parts.empty() || assignment(parts.front())) return std::nullopt;
  const std::size_t fields = (parts.front().starts_with('@') ? 1 : 5) + (userColumn ? 1 : 0);
  std::size_t program = fields;
  while (program < parts.size() && assignment(parts[program])) program++;
  if (program >= parts.size()) return std::nullopt;
  std::vector<std::string_view> kept(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(fields));
  // Cron turns the command's first "%" into a line end and feeds the rest
  // to the command's standard input.
  std::string_view word = parts[program];
  kept.push_back(word.substr(0, word.find('%')));
  return Redact(joinWords(kept));
}

// The path below root as the host sees it: with root "/" the absolute path.
std::string label(std::string_view root, std::string_view path) {
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (path.starts_with(root)) path.remove_prefix(root.size());
  return std::string(path);
}

// The account a cron entry belongs to, by the label of its file: root for
// the system crontabs, the file's name in the user spools.
std::string_view cronAccount(std::string_view label) {
  if (label.starts_with("/etc/")) return "root";
  return label.substr(label.rfind('/') + 1);
}

// The content of a crontab that the listing of dir named. A spool crontab
// with more than one name is refused as cron itself refuses it: another name
// may be one its owner cannot change, or one in a place the reader trusts.
std::optional<std::string> readListedCrontab(const HeldFile& dir, const std::string& file, bool spool,
                                             const std::string& name, Readout& out) {
  Result<HeldFile> opened = OpenBelow(dir, file, OpenAs::kRegularFile);
  if (!opened) {
    if (Is(opened.error(), ErrorKind::kPermissionDenied)) out.unreadable.push_back(name);
    if (Is(opened.error(), ErrorKind::kSymlink)) refuse(out, "crontab", name, "a symbolic link");
    return std::nullopt;
  }
  if (spool && opened->info.nlink > 1) {
    refuse(out, "crontab", name, "more than one hard link");
    return std::nullopt;
  }
  Result<std::string> content = ReadHeld(*opened, kCronFileLimit);
  if (!content) {
    if (Is(content.error(), ErrorKind::kPermissionDenied)) out.unreadable.push_back(name);
    return std::nullopt;
  }
  return std::move(*content);
}

}  // namespace

std::vector<std::string> ParseCrontab(std::string_view content, std::string_view label, CommandLineForm form) {
  // /etc/crontab and /etc/cron.d name the user of each job; the spool files
  // belong to one user and have no such column.
  const bool userColumn = label.starts_with("/etc/");
  std::vector<std::string> entries;
  forEachLine(content, [&](std::string_view line) {
    std::vector<std::string_view> parts = words(line);
    std::string joined = joinWords(parts);
    if (joined.empty() || joined.front() == '#') return;
    std::optional<std::string> program;
    if (form == CommandLineForm::kProgram) program = cronProgram(parts, userColumn);
    // Commands in crontabs carry passwords as often as command lines do, and
    // the entry leaves the host.
    std::string entry(label);
    entry += ": ";
    entry += program ? *program : Redact(joined);
    entries.push_back(truncate(entry, kCronEntryLimit));
  });
  return entries;
}

Readout ReadCrontabs(const std::string& root, CommandLineForm form, const std::vector<PasswdEntry>& accounts) {
  // A listed file is opened from the descriptor of the directory that listed
  // it and without following a link, so that a name swapped for a link
  // meanwhile is refused rather than followed. /etc/crontab is root's and
  // read by name.
  struct Candidate {
    std::string path;
    int dir = -1;  // in dirs; -1 for /etc/crontab
    std::string name;
    bool spool = false;
  };
  std::vector<HeldFile> dirs;
  std::vector<Candidate> candidates = {{JoinPath(root, "etc/crontab"), -1, "", false}};
  Readout out;
  for (std::string_view dir : kCronDirs) {
    std::string path = JoinPath(root, dir);
    Result<HeldFile> held = OpenTrustedDir(path, DirUse::kList);
    Result<std::vector<DirEntry>> listing = held ? ListHeldDir(*held) : Fail(held.error());
    if (!listing) {
      if (Is(listing.error(), ErrorKind::kPermissionDenied)) out.unreadable.push_back("/" + std::string(dir));
      continue;
    }
    for (const DirEntry& entry : *listing) {
      if (entry.type != FileType::kRegular || entry.name.starts_with('.')) continue;
      candidates.push_back(
          {JoinPath(path, entry.name), static_cast<int>(dirs.size()), entry.name, dir != kSystemCronDir});
    }
    dirs.push_back(std::move(*held));
  }

  // Capped as the files come, so that the many files of a host cannot pile up in memory.
  FairCap entries(kMaxCronEntries);
  const auto privileged = PrivilegedNames(accounts, ReadUIDMin(root));
  for (const Candidate& c : candidates) {
    std::string name = label(root, c.path);
    std::optional<std::string> content;
    if (c.dir >= 0) {
      content = readListedCrontab(dirs[static_cast<std::size_t>(c.dir)], c.name, c.spool, name, out);
    } else if (auto read = readSmall(c.path, kCronFileLimit)) {
      content = std::move(*read);
    } else if (Is(read.error(), ErrorKind::kPermissionDenied)) {
      out.unreadable.push_back(name);
    }
    if (!content) continue;
    std::string_view account = cronAccount(name);
    entries.Add(account, privileged.contains(account), ParseCrontab(*content, name, form));
  }
  CappedList capped = entries.Finish();
  out.entries = std::move(capped.kept);
  out.cut = capped.cut;
  return out;
}

}  // namespace agent
