// Cron entries and authorized SSH keys as inventory lines. The readers walk a
// fixed set of files below the host root; the parsers turn one file's bytes
// into normalised lines, so that only a real change of a schedule, command,
// key or comment changes a line.
#include "inventory_ssh.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "codec.h"
#include "fs.h"
#include "inventory.h"
#include "inventory_cap.h"
#include "log.h"
#include "procs.h"
#include "text.h"

namespace agent {
namespace {

constexpr std::size_t kCronEntryLimit = 300;  // bytes before the "…"
constexpr std::size_t kCommentLimit = 60;     // bytes before the "…"

constexpr std::array<std::string_view, 3> kCronDirs = {"etc/cron.d", "var/spool/cron/crontabs", "var/spool/cron"};
constexpr std::string_view kSystemCronDir = "etc/cron.d";  // root's; the others are the users' spools
constexpr std::array<std::string_view, 2> kKeyFiles = {"authorized_keys", "authorized_keys2"};
constexpr std::array<std::string_view, 6> kNoLoginShells = {"nologin", "false", "true", "sync", "halt", "shutdown"};
constexpr std::array<std::string_view, 4> kKeyTypePrefixes = {"ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-"};

bool unicodeSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return rune >= 0x2000 && rune <= 0x200A;
  }
}

// The byte length of the character at the start of text, and whether it is
// white space. A byte that starts no valid UTF-8 sequence counts alone and is
// not white space.
std::size_t nextChar(std::string_view text, bool& space) {
  char32_t rune = 0;
  std::size_t n = DecodeRune(text, rune);
  if (n == 0) {
    space = false;
    return 1;
  }
  space = unicodeSpace(rune);
  return n;
}

// The pieces of text between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    bool space = false;
    std::size_t n = nextChar(text.substr(i), space);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string joinWords(const std::vector<std::string_view>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); i++) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

// NAME=value with NAME a shell identifier: an environment line of a crontab,
// or an assignment in front of a command.
bool assignment(std::string_view word) {
  auto nameStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos || !nameStart(word.front())) return false;
  return std::all_of(word.begin() + 1, word.begin() + eq,
                     [&](char c) { return nameStart(c) || (c >= '0' && c <= '9'); });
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

// Calls f with every line of content: lines end at "\n" and lose one "\r"
// before it.
template <typename F>
void forEachLine(std::string_view content, F&& f) {
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
}

// The words of a key line up to and including its key-type word, and the
// position in the line just after that word; nullopt when the line has none.
// Before the key type stand the options, whose values may be quoted strings
// with white space ("command=\"/bin/x ssh-y z\""), so white space inside
// double quotes does not end a word there, as for the server that reads the
// file; a backslash escapes a quote. Split plainly, a key-type-like word
// inside such a value would hide or replace the real key.
struct KeyStart {
  std::size_t typeIndex = 0;  // number of words ahead of the key type
  std::string_view type;
  std::size_t rest = 0;
};

std::optional<KeyStart> findKeyType(std::string_view line) {
  KeyStart found;
  std::size_t start = std::string_view::npos;
  bool quoted = false;
  bool plain = false;  // the current word starts with a key-type prefix
  // Ends the word before position end; true when it was the key type.
  auto endWord = [&](std::size_t end) {
    std::string_view word = line.substr(start, end - start);
    start = std::string_view::npos;
    if (keyType(word)) {
      found.type = word;
      found.rest = end;
      return true;
    }
    found.typeIndex++;
    return false;
  };
  for (std::size_t i = 0; i < line.size();) {
    bool space = false;
    std::size_t n = nextChar(line.substr(i), space);
    if (space && !quoted) {
      if (start != std::string_view::npos && endWord(i)) return found;
    } else {
      if (start == std::string_view::npos) {
        start = i;
        // The key type itself is a plain word: a quote there is no option value.
        plain = keyType(line.substr(i));
      }
      if (plain) {
        // Nothing to track until the next white space.
      } else if (line[i] == '"') {
        quoted = !quoted;
      } else if (line[i] == '\\' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
        n = 2;
      }
    }
    i += n;
  }
  // A quote left open makes the line unusable for the server as well.
  if (start != std::string_view::npos && !quoted && endWord(line.size())) return found;
  return std::nullopt;
}

// Whether the line holds nothing but white space or starts, after white
// space, with "#".
bool blankOrComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    bool space = false;
    std::size_t n = nextChar(line.substr(i), space);
    if (!space) return line[i] == '#';
    i += n;
  }
  return true;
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

// Names a file that is not read for what it is, once in the log; with listed
// set it counts among the paths that could not be read as well.
void refuse(Readout& out, std::string_view what, const std::string& name, std::string_view why, bool listed = true) {
  std::string line(what);
  line += ' ';
  line += name;
  line += " refused, not read: ";
  line += why;
  LogOnce(line, line);
  if (listed) out.unreadable.push_back(name);
}

// Why the SSH server's strict modes would not take an authorized-keys file
// (or, with file false, its directory) as the account's own; nullopt when they would.
std::optional<std::string> keyRefusal(const FileInfo& info, uid_t account, bool file) {
  if (info.uid != account && info.uid != 0) return "owned by another account (uid " + std::to_string(info.uid) + ")";
  // Another name of a file the account does not own: where the kernel lets
  // any user link any file, root's own keys could pass for the account's.
  if (file && info.nlink > 1 && info.uid != account) return "a hard link to another owner's file";
  if ((info.mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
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

std::vector<std::string> ParseAuthorizedKeys(std::string_view content, std::string_view name) {
  std::vector<std::string> entries;
  forEachLine(content, [&](std::string_view line) {
    if (blankOrComment(line)) return;
    std::optional<KeyStart> start = findKeyType(line);
    if (!start) return;
    std::vector<std::string_view> rest = words(line.substr(start->rest));
    if (rest.empty()) return;
    std::optional<std::string> blob = DecodeBase64(rest.front());
    if (!blob) return;

    std::string entry(name);
    entry += ' ';
    entry += start->type;
    entry += " SHA256:";
    entry += EncodeBase64(Sha256(*blob), false);
    if (start->typeIndex > 0) entry += " [options]";
    if (rest.size() > 1) {
      entry += ' ';
      // A comment is free text and may hold a secret, as a command does.
      entry += truncate(Redact(joinWords(rest, 1)), kCommentLimit);
    }
    entries.push_back(std::move(entry));
  });
  return entries;
}

Readout ReadSSHKeys(const std::string& root, const std::vector<PasswdEntry>& accounts) {
  Readout out;
  FairCap entries(kMaxSSHKeys);
  const uid_t uidMin = ReadUIDMin(root);
  // Only homes that were read: an account skipped for its shell must not hide
  // the keys of a later login account that shares its home.
  std::set<std::string> seen;
  for (const PasswdEntry& account : accounts) {
    if (account.UID != 0 && !LoginShell(account.Shell)) continue;
    if (account.Home.empty() || account.Home == "/") continue;
    if (!seen.insert(account.Home).second) continue;
    // The home is the account database's, and taken as it is; below it the
    // account decides, so nothing there is followed.
    std::string sshDir = JoinPath(account.Home, ".ssh");
    std::array<std::string, kKeyFiles.size()> hostPaths;
    for (std::size_t i = 0; i < kKeyFiles.size(); i++) hostPaths[i] = JoinPath(sshDir, kKeyFiles[i]);
    Result<HeldFile> home = OpenTrustedDir(JoinPath(root, account.Home));
    Result<HeldFile> ssh = home ? OpenBelow(*home, ".ssh", OpenAs::kDirectory) : Fail(home.error());
    std::optional<std::string> refused;
    if (!ssh) {
      if (Is(ssh.error(), ErrorKind::kPermissionDenied))
        out.unreadable.insert(out.unreadable.end(), hostPaths.begin(), hostPaths.end());
      if (Is(ssh.error(), ErrorKind::kSymlink)) refused = "a symbolic link";
    } else {
      refused = keyRefusal(ssh->info, account.UID, false);
    }
    if (refused) {
      // Neither file is read through a directory that is not the account's own.
      refuse(out, "authorized keys directory", sshDir, *refused, false);
      out.unreadable.insert(out.unreadable.end(), hostPaths.begin(), hostPaths.end());
    }
    if (!ssh || refused) continue;
    for (std::size_t i = 0; i < kKeyFiles.size(); i++) {
      const std::string& hostPath = hostPaths[i];
      Result<HeldFile> file = OpenBelow(*ssh, kKeyFiles[i], OpenAs::kRegularFile);
      if (!file) {
        if (Is(file.error(), ErrorKind::kPermissionDenied)) out.unreadable.push_back(hostPath);
        if (Is(file.error(), ErrorKind::kSymlink)) refuse(out, "authorized keys file", hostPath, "a symbolic link");
        // Named in the log, but no key file was there to be read, as for a
        // missing one: the server itself takes none but a regular file.
        if (Is(file.error(), ErrorKind::kNotRegular)) {
          refuse(out, "authorized keys file", hostPath, "not a regular file", false);
        }
        continue;
      }
      if (std::optional<std::string> why = keyRefusal(file->info, account.UID, true)) {
        refuse(out, "authorized keys file", hostPath, *why);
        continue;
      }
      auto content = ReadHeld(*file, kKeysFileLimit);
      if (!content) {
        if (Is(content.error(), ErrorKind::kPermissionDenied)) out.unreadable.push_back(hostPath);
        continue;
      }
      entries.Add(account.Name, PrivilegedUID(account.UID, uidMin), ParseAuthorizedKeys(*content, account.Name));
    }
  }
  CappedList capped = entries.Finish();
  out.entries = std::move(capped.kept);
  out.cut = capped.cut;
  out.unreadable = dedupSorted(sortedCopy(out.unreadable));
  return out;
}

bool keyType(std::string_view word) {
  return std::any_of(kKeyTypePrefixes.begin(), kKeyTypePrefixes.end(),
                     [&](std::string_view prefix) { return word.starts_with(prefix); });
}

bool LoginShell(std::string_view shell) {
  if (shell.empty()) return false;
  std::size_t slash = shell.rfind('/');
  std::string_view program = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  return std::find(kNoLoginShells.begin(), kNoLoginShells.end(), program) == kNoLoginShells.end();
}

}  // namespace agent
