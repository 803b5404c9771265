// The signature list compiled into the program, its parser and matchers, and
// the collector's per-sample pass that turns suspicious processes into
// signals for the rule engine.
#include "procs_signals.h"

#include <array>
#include <initializer_list>
#include <map>
#include <span>
#include <unordered_set>

#include "collector.h"
#include "text.h"

namespace agent {

const std::string_view signaturesText = R"(# Signatures of suspicious processes, one entry per line.
#
# Each line is "<verb> <value>": the verb is "name", "arg" or "busy", written
# in lower case; the value is trimmed and compared ignoring case. Empty lines
# and lines starting with "#" are comments; other verbs are ignored.
#   name  a process name (the kernel's short name, or the last path element
#         of the first argument) that marks a miner
#   arg   a fragment whose presence in a command line marks a miner; the
#         first one found, in this order, is the one reported
#   busy  a process name allowed to keep a core busy for a long time
#
# This is no antivirus database. It names a few things that are almost never
# legitimate on a web server: a match is a reason to look, not proof.

# Crypto miners and the droppers that start them.
name xmrig
name xmrig-notls
name xmr-stak
name xmr-stak-cpu
name xmr-stak-rx
name minerd
name cpuminer
name cpuminer-multi
name cgminer
name bfgminer
name ccminer
name nheqminer
name ethminer
name t-rex
name nbminer
name lolminer
name srbminer
name srbminer-multi
name teamredminer
name gminer
name kdevtmpfsi
name kinsing
name kthreaddi
name kthreaddk
name sysrv
name sysrv-hello
name sysupdate
name networkservice
name sysguard
name dbused
name watchbog
name xmrigdaemon
name xmrigminer
name moneroocean
name c3pool_miner
name tsm
name pnscan

# Command-line fragments of mining software and public mining pools.
arg stratum+tcp://
arg stratum+ssl://
arg stratum+tls://
arg stratum2+tcp://
arg --donate-level
arg --randomx-
arg --cpu-max-threads-hint
arg --coin=monero
arg --algo=rx/0
arg -a rx/0
arg supportxmr.com
arg moneroocean.stream
arg nanopool.org
arg minexmr.com
arg xmrpool.eu
arg c3pool.com
arg hashvault.pro
arg 2miners.com
arg f2pool.com
arg herominers.com
arg minergate.com
arg dwarfpool.com
arg nicehash.com
arg unmineable.com
arg monerohash.com
arg ethermine.org
arg miningpoolhub.com

# Programs that legitimately keep a core busy for a long time.
busy mysqld
busy mariadbd
busy postgres
busy mongod
busy redis-server
busy clickhouse-server
busy elasticsearch
busy java
busy ffmpeg
busy x264
busy x265
busy handbrakecli
busy rsync
busy gzip
busy pigz
busy xz
busy zstd
busy bzip2
busy tar
busy borg
busy restic
busy duplicity
busy clamscan
busy clamd
busy freshclam
busy apt
busy apt-get
busy dpkg
busy unattended-upgr
busy yum
busy dnf
busy rpm
busy cc1
busy cc1plus
busy ld
busy go
busy rustc
busy cargo
busy make
busy webpack
busy esbuild
busy imagick
busy convert
busy magick
busy gs
busy ollama
busy updatedb
busy mlocate
busy plocate
busy find
busy fstrim
busy btrfs
busy mdadm
)";

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr double kHogPercent = 90;
constexpr Duration kHogDelay = 900 * kSecond;

constexpr std::array<std::string_view, 4> tmpPrefixes = {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/shm/"};

constexpr std::array<std::string_view, 9> managedPrefixes = {
    "/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/snap/", "/opt/", "/nix/", "/var/lib/docker/"};

// Programs whose command lines legitimately mention mining fragments: search
// tools, pagers, editors and process viewers, and the agent itself (under the
// 15 bytes the kernel keeps of its name, too).
bool inMinerArgSkip(std::string_view name) {
  static const std::unordered_set<std::string_view> skip = {
      "grep", "egrep", "fgrep", "rg",   "ag",  "pgrep", "pkill", "ps",         "less",
      "more", "tail",  "head",  "cat",  "vi",  "vim",   "nano",  "emacs",      "journalctl",
      "man",  "find",  "locate", "htop", "top", "kestrelmoor-age", "kestrelmoor-agent"};
  return skip.contains(name);
}

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII lower case: the signatures are ASCII, and other bytes must stay as
// they are so that keys keep the process's own text.
void lowerInto(std::string_view text, std::string& out) {
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); i++) out[i] = lowerByte(text[i]);
}

std::string lower(std::string_view text) {
  std::string out;
  lowerInto(text, out);
  return out;
}

// The last element of a path, ignoring trailing slashes.
std::string_view baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool hasAnyPrefix(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view withoutDeleted(std::string_view exe) {
  if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
  return exe;
}

// "pid:startTime", so that a reused pid is another process.
std::string identity(const Proc& p) { return std::to_string(p.PID) + ":" + std::to_string(p.startTime); }

std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

Signatures ParseSignatures(std::string_view text) {
  Signatures sig;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;

    std::size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) continue;
    std::string_view verb = line.substr(0, blank);
    std::string value = lower(TrimSpace(line.substr(blank + 1)));
    if (value.empty()) continue;

    if (verb == "name") {
      sig.Names.insert(std::move(value));
    } else if (verb == "arg") {
      sig.Args.push_back(std::move(value));
    } else if (verb == "busy") {
      sig.Busy.insert(std::move(value));
    }
  }
  return sig;
}

const Signatures& defaultSignatures() {
  static const Signatures parsed = ParseSignatures(signaturesText);
  return parsed;
}

std::string Signatures::MinerMatch(std::string_view name, std::string_view argv0, std::string_view cmdline) const {
  std::string n = lower(name);
  if (Names.contains(n)) return "name:" + n;
  std::string b = lower(baseName(argv0));
  if (!argv0.empty() && Names.contains(b)) return "name:" + b;
  if (inMinerArgSkip(n) || inMinerArgSkip(b)) return "";

  // Reused across calls: nearly every process of every sample gets here.
  thread_local std::string lowered;
  lowerInto(cmdline, lowered);
  for (const std::string& fragment : Args) {
    if (lowered.find(fragment) != std::string::npos) return "arg:" + fragment;
  }
  return "";
}

bool SuspiciousDeleted(std::string_view exe) {
  if (!exe.ends_with(kDeletedSuffix)) return false;
  std::string_view path = withoutDeleted(exe);
  if (path.starts_with("/memfd:")) return true;  // code running from an anonymous memory file
  return !hasAnyPrefix(path, managedPrefixes);
}

void Collector::processSignals(const Instant& now, const std::vector<Proc>& processes) {
  sampleSig.clear();
  const Signatures& sig = defaultSignatures();
  // Only processes busy in this sample keep their run's start; everything
  // else (calm, exited, kernel threads, the agent) starts over.
  std::map<std::string, Instant> busy;

  for (const Proc& p : processes) {
    if (p.kernel || p.PID == pid) continue;
    std::string_view path = withoutDeleted(p.Exe);

    if (std::string m = sig.MinerMatch(p.Name, p.argv0, p.Cmd); !m.empty()) {
      std::string_view exe_id = p.exeKnown ? path : std::string_view(p.argv0);
      addSignal(now, "miner", concat({"miner:", lower(p.Name), ":", exe_id}), DetailMap{{"match", std::move(m)}},
                p);
    }

    if (p.exeKnown) {
      if (hasAnyPrefix(path, tmpPrefixes)) {
        addSignal(now, "tmp_exe", concat({"tmp_exe:", path}), DetailMap{{"source", "exe"}}, p);
      }
      if (SuspiciousDeleted(p.Exe)) {
        addSignal(now, "deleted_exe", concat({"deleted_exe:", path}), DetailMap{{"source", "exe"}}, p);
      }
    } else if (p.argv0.starts_with('/') && hasAnyPrefix(p.argv0, tmpPrefixes)) {
      addSignal(now, "tmp_exe", concat({"tmp_exe:", p.argv0}), DetailMap{{"source", "argv0"}}, p);
    }

    if (p.CPU < kHogPercent) continue;
    std::string id = identity(p);
    Instant since = now;
    if (auto seen = busy.find(id); seen != busy.end()) {
      since = seen->second;
    } else if (auto node = hog.extract(id)) {
      since = node.mapped();
    }
    busy.insert_or_assign(std::move(id), since);
    Duration run = now.Since(since);
    if (run < kHogDelay) continue;
    std::string name = lower(p.Name);
    if (sig.Busy.contains(name)) continue;
    addSignal(now, "cpu_hog", concat({"cpu_hog:", name}),
              DetailMap{{"minutes", static_cast<int64_t>(run / kMinute)}, {"since", since.UnixSeconds()}}, p);
  }
  hog = std::move(busy);
}

void Collector::addSignal(const Instant& now, std::string_view kind, std::string_view key, DetailMap detail,
                          const Proc& process) {
  std::string cut = truncate(key, 300);
  detail.insert_or_assign("process", process.Reported(cfg.CommandLines));
  Signal signal{std::string(kind), cut, now.UnixSeconds(), std::move(detail)};
  sampleSig.insert_or_assign(std::move(cut), std::move(signal));
}

}  // namespace agent
