// Process signals: the embedded signature list of miner names, mining
// command-line fragments and programs allowed to keep a core busy, the tests
// that decide whether a process looks like a miner, and the per-sample pass
// that applies them, with the deleted-executable tests, to every process and
// hands the rule engine what it found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "clock.h"
#include "disk_guard.h"
#include "procs.h"
#include "procs_deleted.h"
#include "redact.h"
#include "rules.h"

namespace agent {

struct Signatures {
  std::unordered_set<std::string> Names;  // lower-case miner process names
  std::vector<std::string> Args;          // lower-case command-line fragments, in list order
  std::unordered_set<std::string> Busy;   // lower-case names allowed to keep a core busy
  std::unordered_set<std::string> Weak;   // names that count only with a second sign
  // Finds in one pass which of Args occur in a command line; built by
  // ParseSignatures, shared by copies.
  struct FragmentIndex;
  std::shared_ptr<const FragmentIndex> index;

  // "name:" + the matched listed word (the name as it stands first, then
  // normalised), "arg:" + the first fragment found in the command line, or ""
  // when the process does not look like a miner. `exe` is the exe link
  // target, or argv0 when it is unknown: a weak name counts only when it lies
  // in a temporary or hidden directory, was deleted, or its arguments use a
  // fragment.
  // Fragments count only where they stand as miners take them (see
  // FragmentUse), read from `rawArgs`, the NUL-separated arguments, or from
  // the command line split at blanks when those are not given.
  std::string MinerMatch(std::string_view name, std::string_view argv0, std::string_view cmdline,
                         std::string_view exe = {}, std::string_view rawArgs = {}) const;
  // Whether a process with this kernel name (and argv0) may keep a core busy.
  bool BusyName(std::string_view name, std::string_view argv0) const;
};

// The signature list compiled into the program.
extern const std::string_view signaturesText;

// One entry per line: a verb ("name", "arg", "busy", "weak"), a blank and a value;
// comments, unknown verbs and lines without a value are ignored.
Signatures ParseSignatures(std::string_view text);

// The embedded list, parsed once on first use and read-only afterwards.
const Signatures& defaultSignatures();

// Where a deleted executable may be looked at to tell a deploy from a deletion.
struct DeployContext {
  std::string host = "/";  // the root the executables' paths are under
  int64_t bootTime = 0;    // Unix seconds; 0 when unknown (then nothing counts as replaced)
  const std::vector<std::string>* remoteMounts = nullptr;  // never entered
  const StatfsGuard* statfs = nullptr;                     // its hung mounts are never entered
};

// The suspicious-process signals of each sample, and the busy runs carried between samples.
class ProcessSignals {
 public:
  // self: the agent's own pid, never tested; form: how processes appear in a signal's detail.
  ProcessSignals(pid_t self, CommandLineForm form);
  // Rebuilds this sample's signals from its processes and carries busy runs forward.
  void Update(const Instant& now, const std::vector<Proc>& processes, const DeployContext& deploy);
  // This sample's signals by key.
  const std::map<std::string, Signal>& signals() const;
  // The busy runs carried to the next sample: "pid:startTime" to the instant
  // the process was first seen busy without a break.
  const std::map<std::string, Instant>& busyRuns() const;

 private:
  // Stores one signal of this sample, keyed by its key cut to 300 bytes.
  void add(const Instant& now, std::string_view kind, std::string_view key, DetailMap detail, const Proc& process);

  std::map<std::string, Signal> signals_;
  std::map<std::string, Instant> hog_;
  pid_t self_;
  CommandLineForm form_;
};

}  // namespace agent
