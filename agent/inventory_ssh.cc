// Authorized SSH keys as inventory lines. The reader walks the key files of
// the accounts' homes below the host root; the parser turns one file's bytes
// into normalised lines, so that only a real change of a key or comment
// changes a line.
#include "inventory_ssh.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "codec.h"
#include "fs.h"
#include "inventory_diff.h"
#include "inventory_cap.h"
#include "redact.h"
#include "text.h"

namespace agent {
namespace {

constexpr std::size_t kCommentLimit = 60;  // bytes before the "…"

constexpr std::array<std::string_view, 2> kKeyFiles = {"authorized_keys", "authorized_keys2"};
constexpr std::array<std::string_view, 6> kNoLoginShells = {"nologin", "false", "true", "sync", "halt", "shutdown"};
constexpr std::array<std::string_view, 4> kKeyTypePrefixes = {"ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-"};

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

}  // namespace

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
