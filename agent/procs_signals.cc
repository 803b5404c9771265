// The signature list compiled into the program, its parser and matchers, and
// the per-sample pass that turns suspicious processes into signals for the
// rule engine.
#include "procs_signals.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <unordered_set>

#include <re2/re2.h>
#include <re2/set.h>

#include "fs.h"
#include "procs_arguments.h"
#include "procs_masquerade.h"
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
#   weak  a listed name that legitimate software uses too; see below
#
# Names are compared as the process has them, then normalised: lower case,
# a leading dot dropped, and trailing version, architecture and build
# suffixes dropped one by one ("-6.21.0", "_x64", "-linux", "-static",
# "-notls", ".bin", "64"...), so XMRig-6.21.0-linux-static-x64 is xmrig. A
# normalised name counts only when it is itself listed.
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
name xmrig-proxy
name xmrig-mo
name xmr-proxy
name xmr-node-proxy
name xmr-stak-amd
name xmr-stak-nvidia
name xmrminer
name xmr-miner
name cpuminer-opt
name cpuminer-avx
name cpuminer-avx2
name cpuminer-gr
name cpuminer-sse2
name cpuminer-aes-sse42
name cpuminer-zen
name sgminer
name phoenixminer
name nanominer
name bzminer
name rigel
name onezerominer
name wildrig
name wildrig-multi
name teamblackminer
name miniz
name hellminer
name nicehashminer
name excavator
name ethdcrminer64
name claymore
name jce_cn_cpu_miner
name cast_xmr
name minergate-cli
name kerberods
name watchdogs
name ddgs

# Weak names: listed above, but short or generic enough that legitimate
# software uses them too. They count as a miner only with corroboration: the
# executable in a temporary directory, deleted, or under a hidden directory
# (a path element starting with a dot), or a mining fragment in the command
# line.
weak tsm
weak pnscan
weak sysupdate
weak networkservice
weak sysguard
weak dbused
weak rigel
weak miniz
weak excavator
weak claymore
weak watchdogs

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
arg --coin monero
arg --coin=xmr
arg --algo rx/0
arg --algo=randomx
arg --algo randomx
arg -a randomx
arg --url=stratum
arg --url stratum
arg -o stratum
arg --nicehash
arg --rig-id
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
arg xmrpool.net
arg moneropool.com
arg xmrfast.com
arg pool.xmr.pt
arg viabtc.com
arg antpool.com
arg poolin.com
arg flexpool.io
arg ezil.me
arg hiveon.net
arg woolypooly.com
arg kryptex.network
arg zpool.ca
arg zergpool.com
arg prohashing.com
arg mining-dutch.nl
arg p2pool.io
arg rplant.xyz
arg mining4people.com
arg crazypool.org
arg k1pool.com
arg dxpool.com
arg baikalmine.com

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

constexpr double kHogPercent = 90;
constexpr Duration kHogDelay = 900 * kSecond;

// ASCII lower case: the signatures are ASCII, and other bytes must stay as
// they are so that keys keep the process's own text.
void lowerInto(std::string_view text, std::string& out) {
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); i++) out[i] = AsciiLower(text[i]);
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

// All fragments as literals in one unanchored set: one pass over a command
// line tells which of them it holds.
struct Signatures::FragmentIndex {
  explicit FragmentIndex(const std::vector<std::string>& fragments) : set(options(), RE2::UNANCHORED) {
    for (const std::string& f : fragments) set.Add(RE2::QuoteMeta(f), nullptr);
    ok = set.Compile();
  }
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // any bytes
    o.set_log_errors(false);
    return o;
  }
  RE2::Set set;
  bool ok = false;
};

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
    std::string value = AsciiLower(TrimSpace(line.substr(blank + 1)));
    if (value.empty()) continue;

    if (verb == "name") {
      sig.Names.insert(std::move(value));
    } else if (verb == "arg") {
      sig.Args.push_back(std::move(value));
    } else if (verb == "busy") {
      sig.Busy.insert(std::move(value));
    } else if (verb == "weak") {
      sig.Weak.insert(std::move(value));
    }
  }
  if (!sig.Args.empty()) sig.index = std::make_shared<const Signatures::FragmentIndex>(sig.Args);
  return sig;
}

const Signatures& defaultSignatures() {
  static const Signatures parsed = ParseSignatures(signaturesText);
  return parsed;
}

namespace {

// Architecture and build words that releases append to a miner's name.
bool buildWord(std::string_view piece) {
  static const std::unordered_set<std::string_view> words = {
      "x64",   "x86",     "amd64",  "x86_64",  "arm64", "aarch64", "armv7", "armv8", "armhf",  "i386", "i686",
      "linux", "static",  "notls",  "cpu",     "gpu",   "bin",     "exe",   "cuda",  "opencl", "musl", "gnu",
      "win64", "release", "native", "generic", "avx",   "avx2",    "sse2",  "zen",   "zen2",   "zen3", "noavx",
  };
  return words.contains(piece);
}

bool numeric(std::string_view piece) {
  if (piece.starts_with('v')) piece.remove_prefix(1);
  if (piece.empty()) return false;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool separatorByte(char c) { return c == '-' || c == '_' || c == '.'; }

// The listed word a lower-cased name comes to when its suffixes are dropped
// one by one, or "". The name is looked up after every step, so that
// xmrig-notls-6.21 stops at xmrig-notls.
std::string normalisedMatch(const std::string& original, const std::unordered_set<std::string>& names) {
  // Most names carry nothing to drop.
  constexpr std::size_t kCommLimit = 15;
  if (original.find_first_of("-_.") == std::string::npos && original.size() != kCommLimit &&
      !original.ends_with("64")) {
    return "";
  }
  std::string name = original;
  if (name.starts_with('.')) name.erase(0, 1);
  // The kernel keeps 15 bytes of a name: the last piece may be cut short.
  if (name.size() == kCommLimit) {
    std::size_t sep = name.find_last_of("-_.");
    if (sep != std::string::npos && sep > 0) name.resize(sep);
  }
  while (!name.empty()) {
    if (names.contains(name)) return name;
    std::size_t sep = name.find_last_of("-_.");
    std::string_view piece = sep == std::string::npos ? std::string_view() : std::string_view(name).substr(sep + 1);
    if (sep != std::string::npos && sep > 0 && (numeric(piece) || buildWord(piece))) {
      name.resize(sep);
    } else if (name.size() > 2 && name.ends_with("64") && !separatorByte(name[name.size() - 3])) {
      name.resize(name.size() - 2);  // xmrig64
    } else {
      return "";
    }
  }
  return "";
}

bool hiddenDirectory(std::string_view path) {
  std::size_t slash = path.find("/.");
  while (slash != std::string_view::npos) {
    std::string_view rest = path.substr(slash + 1);
    if (!rest.starts_with("./") && !rest.starts_with("../") && rest != "." && rest != "..") return true;
    slash = path.find("/.", slash + 1);
  }
  return false;
}

}  // namespace

std::string Signatures::MinerMatch(std::string_view name, std::string_view argv0, std::string_view cmdline,
                                   std::string_view exe, std::string_view rawArgs) const {
  const std::string n = AsciiLower(name);
  const std::string b = argv0.empty() ? std::string() : AsciiLower(BaseName(argv0));
  // Reused across calls: nearly every process of every sample gets here.
  thread_local std::string lowered;
  lowerInto(rawArgs.empty() ? cmdline : rawArgs, lowered);
  thread_local std::vector<std::string_view> args;
  SplitArgs(lowered, args);
  // The arguments keep their views; the text around them reads as the
  // joined command line, in which whole fragments are looked for first.
  std::replace(lowered.begin(), lowered.end(), '\0', ' ');
  thread_local std::vector<int> candidates;
  candidates.clear();
  if (index && index->ok) {
    index->set.Match(lowered, &candidates);
    std::sort(candidates.begin(), candidates.end());
  } else {
    for (std::size_t i = 0; i < Args.size(); i++) {
      if (lowered.find(Args[i]) != std::string::npos) candidates.push_back(static_cast<int>(i));
    }
  }

  // A weak name needs a second sign before it counts.
  auto counts = [&](const std::string& word) {
    if (!Weak.contains(word)) return true;
    std::string_view path = WithoutDeletedSuffix(exe);
    return exe.ends_with(kDeletedSuffix) || InTemporaryDirectory(path) || hiddenDirectory(path) ||
           !FragmentUse(args, Args, candidates).empty();
  };
  for (const std::string& candidate : {n, b}) {
    if (Names.contains(candidate) && counts(candidate)) return "name:" + candidate;
  }
  for (const std::string& candidate : {n, b}) {
    if (candidate.empty()) continue;
    if (std::string word = normalisedMatch(candidate, Names); !word.empty() && counts(word)) return "name:" + word;
  }
  if (SearchesOnly(n, b, args)) return "";
  std::string fragment = FragmentUse(args, Args, candidates);
  return fragment.empty() ? "" : "arg:" + fragment;
}

bool Signatures::BusyName(std::string_view name, std::string_view argv0) const {
  std::string n = AsciiLower(name);
  if (Busy.contains(n)) return true;
  // A busy name longer than the 15 bytes the kernel keeps is recognised by
  // those 15 bytes, and by argv0 when it spells that same name out.
  constexpr std::size_t kCommLimit = 15;
  if (n.size() != kCommLimit) return false;
  std::string b = AsciiLower(BaseName(argv0));
  if (b.starts_with(n) && Busy.contains(b)) return true;
  return std::any_of(Busy.begin(), Busy.end(), [&](const std::string& busy) { return busy.starts_with(n); });
}

namespace {

// Whether the deleted executable at path was replaced in place by its owner
// while the process ran (a deploy), not deleted.
bool replacedInPlace(const Proc& p, std::string_view path, const DeployContext& deploy) {
  constexpr uint64_t kTicksPerSecond = 100;  // USER_HZ
  // Without the boot time every start would lie in 1970 and every file count
  // as newer.
  if (deploy.bootTime <= 0) return false;
  // Looking at the file on a file system that may hang could hold the sample
  // with it; the executable then counts as deleted, as it always did.
  if (deploy.statfs && deploy.statfs->OnHungMount(path)) return false;
  if (deploy.remoteMounts) {
    for (const std::string& point : *deploy.remoteMounts) {
      if (OnMount(path, point)) return false;
    }
  }
  return ReplacedInPlace(deploy.host, path, static_cast<uid_t>(p.uid),
                         deploy.bootTime + static_cast<int64_t>(p.startTime / kTicksPerSecond));
}

}  // namespace

ProcessSignals::ProcessSignals(pid_t self, CommandLineForm form) : self_(self), form_(form) {}

const std::map<std::string, Signal>& ProcessSignals::signals() const { return signals_; }

const std::map<std::string, Instant>& ProcessSignals::busyRuns() const { return hog_; }

void ProcessSignals::Update(const Instant& now, const std::vector<Proc>& processes, const DeployContext& deploy) {
  signals_.clear();
  const Signatures& sig = defaultSignatures();
  // Only processes busy in this sample keep their run's start; everything
  // else (calm, exited, kernel threads, the agent) starts over.
  std::map<std::string, Instant> busy;
  // A user process named like one of this sample's kernel threads imitates it.
  std::unordered_set<std::string> kernelNames;
  for (const Proc& p : processes) {
    if (p.kernel && !p.Name.empty()) kernelNames.insert(p.Name);
  }

  for (const Proc& p : processes) {
    if (p.kernel || p.PID == self_) continue;
    std::string_view path = WithoutDeletedSuffix(p.Exe);
    std::string_view exe_id = p.exeKnown ? path : std::string_view(p.argv0);

    if (std::string m = sig.MinerMatch(p.Name, p.argv0, p.Cmd, p.exeKnown ? std::string_view(p.Exe) : p.argv0, p.args);
        !m.empty()) {
      add(now, "miner", concat({"miner:", AsciiLower(p.Name), ":", exe_id}), DetailMap{{"match", std::move(m)}}, p);
    }
    if (std::string k = MasqueradeMatch(p, kernelNames); !k.empty()) {
      add(now, "masquerade", concat({"masquerade:", AsciiLower(p.Name), ":", exe_id}),
          DetailMap{{"match", "name:" + k}}, p);
    }

    if (p.exeKnown) {
      if (InTemporaryDirectory(path)) {
        add(now, "tmp_exe", concat({"tmp_exe:", path}), DetailMap{{"source", "exe"}}, p);
      }
      // A deploy copies a new binary over the running one: the process keeps
      // the deleted file, and its path holds the replacement.
      if (SuspiciousDeleted(p.Exe) && !replacedInPlace(p, path, deploy)) {
        add(now, "deleted_exe", concat({"deleted_exe:", path}), DetailMap{{"source", "exe"}}, p);
      }
    } else if (p.argv0.starts_with('/') && InTemporaryDirectory(p.argv0)) {
      add(now, "tmp_exe", concat({"tmp_exe:", p.argv0}), DetailMap{{"source", "argv0"}}, p);
    }

    if (p.CPU < kHogPercent) continue;
    std::string id = identity(p);
    Instant since = now;
    if (auto seen = busy.find(id); seen != busy.end()) {
      since = seen->second;
    } else if (auto node = hog_.extract(id)) {
      since = node.mapped();
    }
    busy.insert_or_assign(std::move(id), since);
    Duration run = now.Since(since);
    if (run < kHogDelay) continue;
    std::string name = AsciiLower(p.Name);
    if (sig.BusyName(p.Name, p.argv0)) continue;
    add(now, "cpu_hog", concat({"cpu_hog:", name}),
        DetailMap{{"minutes", static_cast<int64_t>(run / kMinute)}, {"since", since.UnixSeconds()}}, p);
  }
  hog_ = std::move(busy);
}

void ProcessSignals::add(const Instant& now, std::string_view kind, std::string_view key, DetailMap detail,
                         const Proc& process) {
  std::string cut = truncate(key, 300);
  detail.insert_or_assign("process", process.Reported(form_));
  Signal signal{std::string(kind), cut, now.UnixSeconds(), std::move(detail)};
  signals_.insert_or_assign(std::move(cut), std::move(signal));
}

}  // namespace agent
