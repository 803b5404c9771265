// Kernel thread imitation, checked on the kernel's short name, on argv0 and
// on argv0's last path element: the bracketed form ps shows, the exact names
// of kernel threads, and the kernel's own names with a dropper's few letters.
#include "procs_masquerade.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "text.h"

namespace agent {
namespace {

// Kernel threads that stand alone, as the kernel writes them (cut to the
// 15 bytes it keeps, as in "ecryptfs-kthrea").
const std::unordered_set<std::string_view> kernelExact = {
    "kthreadd",
    "rcu_gp",
    "rcu_par_gp",
    "rcu_preempt",
    "rcu_sched",
    "rcu_bh",
    "rcu_tasks_kthre",
    "rcu_tasks_rude_",
    "rcu_tasks_trace",
    "khungtaskd",
    "oom_reaper",
    "writeback",
    "kblockd",
    "kintegrityd",
    "kdevtmpfs",
    "netns",
    "kauditd",
    "khugepaged",
    "ksmd",
    "kthrotld",
    "ecryptfs-kthrea",
    "watchdogd",
    "mm_percpu_wq",
    "inet_frag_wq",
    "ipv6_addrconf",
    "kstrp",
    "zswap-shrink",
    "edac-poller",
    "devfreq_wq",
    "blkcg_punt_bio",
    "tpm_dev_wq",
    "ata_sff",
    "nvme-wq",
    "nvme-reset-wq",
    "nvme-delete-wq",
    "kaluad",
    "kmpath_rdacd",
    "kmpathd",
    "ext4-rsv-conver",
    "xfsalloc",
    "xfs_mru_cache",
    "acpi_thermal_pm",
    "charger_manager",
    "cryptd",
    "pool_workqueue_",
};

// What follows the prefix of a kernel thread family.
enum class Tail {
  kNumber,      // a CPU or node number as the kernel prints it: "0", "17", never "01"
  kNumberDash,  // a number, "-" and a handler's name, perhaps cut off
  kAny,         // anything at all, such as a device or a work queue
};

struct Family {
  std::string_view prefix;
  Tail tail;
};

// Kernel threads made per CPU, per node, per interrupt or per device.
constexpr std::array<Family, 20> kernelFamilies = {{
    {"kworker/", Tail::kAny},  // "0:1", "u8:2-events", "0:1H-kblockd", "R-rcu_gp"
    {"migration/", Tail::kNumber},   {"ksoftirqd/", Tail::kNumber}, {"cpuhp/", Tail::kNumber},
    {"idle_inject/", Tail::kNumber}, {"watchdog/", Tail::kNumber},  {"rcuc/", Tail::kNumber},
    {"rcuog/", Tail::kNumber},       {"rcuop/", Tail::kNumber},     {"rcuos/", Tail::kNumber},
    {"irq/", Tail::kNumberDash},  // "irq/9-acpi", "irq/122-aerdrv"
    {"jbd2/", Tail::kAny},        // "jbd2/sda1-8"; a long device loses the "-8" to the 15-byte cut
    {"xfsaild/", Tail::kAny},        {"kcryptd/", Tail::kAny},      {"kdmflush/", Tail::kAny},
    {"scsi_eh_", Tail::kNumber},     {"scsi_tmf_", Tail::kNumber},  {"kswapd", Tail::kNumber},  // one per memory node
    {"kcompactd", Tail::kNumber},    {"kipmi", Tail::kNumber},
}};

// Names no user program takes: only a kernel thread or something passing for
// one is called like this, also with a few letters or digits added.
const std::unordered_set<std::string_view> kernelOwn = {
    "kswapd",    "kswapd0",     "kthreadd",   "khugepaged", "kcompactd",   "kcompactd0", "kauditd",
    "kdevtmpfs", "ksoftirqd",   "kworker",    "rcu_sched",  "rcu_preempt", "migration",  "khungtaskd",
    "kblockd",   "kintegrityd", "oom_reaper", "kthrotld",   "watchdogd",   "jbd2",
};

// Droppers add at most this many lower-case letters or digits ("kworkerds",
// "kthreaddk", "kswapd01"); a longer tail is a name of its own ("kworkerpool").
constexpr std::size_t kDropperSuffix = 3;

bool isSuffixByte(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'z'); }

bool isNumber(std::string_view s) {
  return !s.empty() && (s == "0" || s.front() != '0') && std::all_of(s.begin(), s.end(), IsAsciiDigit);
}

bool tailFits(std::string_view rest, Tail tail) {
  switch (tail) {
    case Tail::kNumber: return isNumber(rest);
    case Tail::kNumberDash: {
      std::size_t dash = rest.find('-');
      return dash != std::string_view::npos && isNumber(rest.substr(0, dash));
    }
    case Tail::kAny: return !rest.empty();
  }
  return false;
}

// What ps would show in brackets: no blanks, since no kernel thread has any.
// This keeps titles like "[celeryd: w1@host:MainProcess]" out.
std::string_view bracketed(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return {};
  std::string_view inside = s.substr(1, s.size() - 2);
  return inside.find_first_of(" \t") == std::string_view::npos ? inside : std::string_view();
}

bool isKernelName(std::string_view s, const std::unordered_set<std::string>& kernelNames) {
  if (kernelExact.contains(s) || kernelNames.contains(std::string(s))) return true;
  return std::any_of(kernelFamilies.begin(), kernelFamilies.end(), [s](const Family& f) {
    return s.starts_with(f.prefix) && tailFits(s.substr(f.prefix.size()), f.tail);
  });
}

// The longest of the kernel's own names that s is, or starts with before a
// short dropper suffix.
std::string_view kernelOwnStem(std::string_view s) {
  for (std::size_t cut = 0; cut <= kDropperSuffix && cut < s.size(); cut++) {
    if (cut > 0 && !isSuffixByte(s[s.size() - cut])) break;
    if (std::string_view stem = s.substr(0, s.size() - cut); kernelOwn.contains(stem)) return stem;
  }
  return {};
}

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string MasqueradeMatch(const Proc& p, const std::unordered_set<std::string>& kernelNames) {
  if (p.kernel) return "";

  // The bracketed form is the most deliberate disguise, so it wins over a
  // name that also happens to look like a kernel thread.
  for (std::string_view s : {std::string_view(p.Name), std::string_view(p.argv0)}) {
    if (std::string_view inside = bracketed(s); !inside.empty()) return std::string(inside);
  }

  // The whole argv0 keeps names with a slash ("kworker/0:1"); its last
  // element catches a dropper started by path ("/tmp/.x/kswapd0").
  const std::array<std::string_view, 3> names = {p.Name, p.argv0, baseName(p.argv0)};
  for (std::string_view s : names) {
    if (!s.empty() && isKernelName(s, kernelNames)) return std::string(s);
  }
  for (std::string_view s : names) {
    if (std::string_view stem = kernelOwnStem(s); !stem.empty()) return std::string(stem);
  }
  return "";
}

}  // namespace agent
