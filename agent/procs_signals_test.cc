/*
 * Tests the signature parser, the miner and busy-name tests over the embedded list, and the
 * per-sample pass that turns processes into signals. The table tests run one call per case under
 * SCOPED_TRACE, so each failure names its case. The ProcessSignals tests share one fixture object
 * within a test: each Update replaces the previous sample's signals but carries busy runs forward,
 * so the order of calls is the timeline. Helper functions build processes whose start time comes
 * from their pid, and read typed fields out of a signal's detail map.
 */
#include "procs_signals.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "procs_masquerade.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::StderrCapture;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// --- ParseSignatures ---

TEST(ParseSignaturesTest, Lines) {
  // Names and busy are compared as sets and args as a list, matching the containers
  // ParseSignatures fills.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names, args, busy;
  };
  // For example, "name   XMRig   \n" skips the blanks after the verb, trims the trailing ones and
  // lower-cases the value to "xmrig", while "arg -a  RX/0" keeps its inner double blank.
  const Case cases[] = {
      {"verb, blanks, mixed case, trailing blanks", "name   XMRig   \n", {"xmrig"}, {}, {}},
      {"surrounding white space and CR", "  \tbusy Tar\r\n", {}, {}, {"tar"}},
      {"tab as the blank", "name\tminerd", {"minerd"}, {}, {}},
      {"value keeps inner blanks", "arg -a  RX/0\n", {}, {"-a  rx/0"}, {}},
      {"verb alone", "name\nname   \n", {}, {}, {}},
      {"verbs are case-sensitive", "Name xmrig\nARG stratum\nBusy tar\n", {}, {}, {}},
      {"unknown verb", "nombre xmrig\nnames xmrig\n", {}, {}, {}},
      {"comments and empty lines", "# name xmrig\n   # arg x\n\n\n", {}, {}, {}},
      {"args keep file order and duplicates", "arg b\narg A\narg b\n", {}, {"b", "a", "b"}, {}},
      {"last line without newline", "busy java\nname t-rex", {"t-rex"}, {}, {"java"}},
  };
  for (const Case& c : cases) {
    // Labels every failure below with the case's name, since the loop reuses one assertion site
    // for all cases.
    SCOPED_TRACE(c.name);
    Signatures s = ParseSignatures(c.text);
    EXPECT_THAT(s.Names, UnorderedElementsAreArray(c.names));
    // Args is a vector, so ElementsAreArray checks both order and the repeated "b".
    EXPECT_THAT(s.Args, ElementsAreArray(c.args));
    EXPECT_THAT(s.Busy, UnorderedElementsAreArray(c.busy));
  }
}

TEST(ParseSignaturesTest, WeakNames) {
  // Only "tsm" ends up weak: "weak TSM " is trimmed and lower-cased, "Weak pnscan" has a
  // capitalised verb and is dropped, and the lone "weak" has no value.
  Signatures s = ParseSignatures("name tsm\nweak TSM \nWeak pnscan\nweak\n");
  EXPECT_THAT(s.Weak, UnorderedElementsAreArray({"tsm"}));
  EXPECT_THAT(s.Names, UnorderedElementsAreArray({"tsm"}));
  // A weak name needs its own "name" line to be listed at all.
  EXPECT_EQ(ParseSignatures("weak tsm\n").MinerMatch("tsm", "", "", "/tmp/tsm"), "");
}

TEST(ParseSignaturesTest, EmbeddedList) {
  // Bound to a reference: the parsed list lives for the whole program and is never copied here.
  const Signatures& s = defaultSignatures();
  // The original entries all stay, the fragments in their order ahead of the
  // pool names that were added.
  for (const char* name :
       {"xmrig",        "xmrig-notls",    "xmr-stak",   "xmr-stak-cpu",   "xmr-stak-rx",  "minerd",
        "cpuminer",     "cpuminer-multi", "cgminer",    "bfgminer",       "ccminer",      "nheqminer",
        "ethminer",     "t-rex",          "nbminer",    "lolminer",       "srbminer",     "srbminer-multi",
        "teamredminer", "gminer",         "kdevtmpfsi", "kinsing",        "kthreaddi",    "kthreaddk",
        "sysrv",        "sysrv-hello",    "sysupdate",  "networkservice", "sysguard",     "dbused",
        "watchbog",     "xmrigdaemon",    "xmrigminer", "moneroocean",    "c3pool_miner", "tsm",
        "pnscan"}) {
    EXPECT_TRUE(s.Names.contains(name)) << name;
  }
  // At least the 37 names above plus 25 more; checked as a lower bound because entries get added.
  EXPECT_GE(s.Names.size(), 37u + 25u);
  ASSERT_GE(s.Args.size(), 27u + 17u);
  // The first ten fragments in list order, which is the order MinerMatch searches, so it decides
  // which fragment appears after "arg:" when several occur.
  EXPECT_THAT(std::vector<std::string>(s.Args.begin(), s.Args.begin() + 10),
              ElementsAre("stratum+tcp://", "stratum+ssl://", "stratum+tls://", "stratum2+tcp://", "--donate-level",
                          "--randomx-", "--cpu-max-threads-hint", "--coin=monero", "--algo=rx/0", "-a rx/0"));
  // A pool entry is any fragment containing a dot.
  auto pool = [](const std::string& fragment) { return fragment.find('.') != std::string::npos; };
  // Fragments starting with '-' are options, so a dotted option cannot count as the start of the
  // pool names.
  auto firstPool =
      std::find_if(s.Args.begin(), s.Args.end(), [&](const std::string& f) { return pool(f) && !f.starts_with("-"); });
  // From the first pool host onward every fragment has a dot, so the pool names form one block at
  // the end of the list.
  EXPECT_TRUE(std::all_of(firstPool, s.Args.end(), [&](const std::string& f) { return pool(f); }));
  // supportxmr.com must sit inside that trailing block, not among the earlier fragments.
  EXPECT_TRUE(std::find(s.Args.begin(), s.Args.end(), "supportxmr.com") >= firstPool);
  // Every busy line of the list, and nothing else, and no fixed number of
  // them: the list grows.
  std::set<std::string> busy;
  // Reads the raw embedded text without the parser; only lines beginning exactly "busy " are
  // taken, and their values are trimmed.
  LineReader lines(signaturesText, signaturesText.size());
  for (std::string_view line; lines.Next(line);) {
    if (line.starts_with("busy ")) busy.insert(std::string(TrimSpace(line.substr(5))));
  }
  EXPECT_GE(busy.size(), 53u);
  // Comparing these raw values with the parsed set also requires the busy lines to be written in
  // lower case, since the parser lower-cases them.
  EXPECT_EQ(std::set<std::string>(s.Busy.begin(), s.Busy.end()), busy);
  for (const char* name : {"mysqld", "unattended-upgr", "mdadm"}) EXPECT_TRUE(s.Busy.contains(name));
  // Each weak name must also have its own "name" line, or it could never match, as WeakNames
  // shows.
  for (const std::string& weak : s.Weak) EXPECT_TRUE(s.Names.contains(weak)) << weak << " is weak but not listed";
  for (const char* name : {"tsm", "pnscan", "sysupdate", "networkservice"}) EXPECT_TRUE(s.Weak.contains(name));
  // The same address on each call: the list is parsed once and shared.
  EXPECT_EQ(&s, &defaultSignatures());
}

// --- MinerMatch ---

TEST(MinerMatchTest, Cases) {
  struct Case {
    const char* name;
    std::string proc_name, argv0, cmdline;
    std::string want;
  };
  const Case cases[] = {
      {"name matches whatever the command line", "xmrig", "", "", "name:xmrig"},
      {"name ignores case", "XMRig", "", "", "name:xmrig"},
      {"argv0's last element, lower-cased", "python3", "/opt/app/XMRig", "/opt/app/XMRig -c x", "name:xmrig"},
      {"argv0 without a directory", "sh", "kinsing", "kinsing", "name:kinsing"},
      {"a miner name wins over a skipped one", "xmrig", "grep", "grep", "name:xmrig"},
      {"fragment ignoring case", "curl", "curl", "curl -o STRATUM+TCP://pool:3333", "arg:stratum+tcp://"},
      {"first fragment in list order", "w", "w", "w --donate-level 1 -o stratum+ssl://p", "arg:stratum+ssl://"},
      {"pool host inside a longer name", "node", "node", "node a.js --url xmr-eu1.NanoPool.org:14433",
       "arg:nanopool.org"},
      {"no name, only a fragment", "", "", "--algo=rx/0", "arg:--algo=rx/0"},
      {"grep is not searched", "grep", "grep", "grep stratum+tcp://", ""},
      {"skipped through argv0", "sh", "/usr/bin/less", "less stratum+tcp://", ""},
      {"skip list compares lower-cased", "VIM", "VIM", "vim --donate-level", ""},
      {"the agent under its kernel name", "kestrelmoor-age", "/usr/bin/kestrelmoor-agent",
       "kestrelmoor-agent run stratum+tcp://", ""},
      {"nothing suspicious", "nginx", "nginx:", "nginx: worker process", ""},
      {"a fragment must be whole", "w", "w", "stratum+tcp:/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only three arguments, so exe and rawArgs stay empty: argv0 stands in for the executable and
    // fragments are sought in the command line split at blanks.
    EXPECT_EQ(defaultSignatures().MinerMatch(c.proc_name, c.argv0, c.cmdline), c.want);
  }
}

// Names as miners are really shipped: versions, architectures and builds
// appended, a leading dot, the kernel's 15-byte cut.
TEST(MinerMatchTest, NormalisedNames) {
  struct Case {
    std::string proc_name, argv0;
    std::string want;
  };
  // For example, "xmrig-notls-6.21" loses its version piece and matches "xmrig-notls", the longest
  // listed word, rather than the shorter "xmrig".
  const Case cases[] = {
      {"xmrig-6.21.0", "/home/u/xmrig-6.21.0", "name:xmrig"},
      {"xmrig_x64", "./xmrig_x64", "name:xmrig"},
      {"xmrig-static", "xmrig-static", "name:xmrig"},
      {".xmrig", "/var/www/.xmrig", "name:xmrig"},
      {"xmrig-6.21.0-li", "/opt/XMRig-6.21.0-linux-static-x64", "name:xmrig"},
      {"xmrig-6.21.0-li", "", "name:xmrig"},  // only the kernel's cut name
      {"xmrig64", "", "name:xmrig"},
      {"xmrig.bin", "", "name:xmrig"},
      {"xmrig-x86_64", "", "name:xmrig"},
      {"xmrig-notls-6.21", "", "name:xmrig-notls"},  // the longest listed word
      {"xmrig-proxy-6.22.0", "", "name:xmrig-proxy"},
      {"srbminer-multi", "/opt/SRBMiner-Multi-2-4-8/SRBMiner-MULTI", "name:srbminer-multi"},
      {"cpuminer-opt-avx2", "", "name:cpuminer-opt"},
      {"lolminer_1.88", "", "name:lolminer"},
      {"t-rex-0.26.8-linux", "", "name:t-rex"},
      {"nanominer.exe", "", "name:nanominer"},
      {"ccminer-cuda", "", "name:ccminer"},
      {"xmr-stak-rx-1.0.5-cpu", "", "name:xmr-stak-rx"},
      {"phoenixminer_5.6d_linux", "", ""},  // "5.6d" is no version piece: left alone
      // Never to a word that is not listed.
      {"node-18", "/usr/bin/node-18", ""},
      {"python3.11", "/usr/bin/python3.11", ""},
      {"php8.2-fpm", "", ""},
      {"x64", "", ""},
      {"linux-static", "", ""},
      {"gcc-12", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc_name + " " + c.argv0);
    // The name doubles as the command line, which holds no listed fragment, so only name
    // normalisation can produce a match.
    EXPECT_EQ(defaultSignatures().MinerMatch(c.proc_name, c.argv0, c.proc_name), c.want);
  }
}

// A weak name counts only with a second sign of a miner.
TEST(MinerMatchTest, WeakNamesNeedCorroboration) {
  struct Case {
    const char* name;
    std::string proc_name, cmdline, exe;
    std::string want;
  };
  // "./tsm" shows that a leading "." component is not a hidden directory;
  // "/home/u/.cache/n/networkservice" has a dot-led directory and counts.
  const Case cases[] = {
      {"alone", "tsm", "tsm --daemon", "/usr/bin/tsm", ""},
      {"normalised, alone", "sysupdate-1.2", "sysupdate-1.2", "/usr/local/bin/sysupdate-1.2", ""},
      {"in a temporary directory", "tsm", "tsm", "/tmp/tsm", "name:tsm"},
      {"deleted", "pnscan", "pnscan", "/home/u/pnscan (deleted)", "name:pnscan"},
      {"under a hidden directory", "networkservice", "networkservice", "/home/u/.cache/n/networkservice",
       "name:networkservice"},
      {"a fragment in its command line", "sysupdate", "sysupdate -o stratum+tcp://p:3333", "/usr/sbin/sysupdate",
       "name:sysupdate"},
      {"argv0 stands in for an unknown executable", "tsm", "tsm", "/dev/shm/tsm", "name:tsm"},
      {"the current directory is not hidden", "tsm", "tsm", "./tsm", ""},
      {"a strong name needs nothing", "xmrig", "xmrig", "/usr/bin/xmrig", "name:xmrig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // argv0 is the process name; the fourth argument is the executable path that the temporary,
    // hidden or deleted tests read.
    EXPECT_EQ(defaultSignatures().MinerMatch(c.proc_name, c.proc_name, c.cmdline, c.exe), c.want);
  }
}

// Everyday processes of a server raise no miner and no masquerade signal.
TEST(MinerMatchTest, OrdinaryProcessesStayQuiet) {
  struct Case {
    std::string name, exe;
    std::vector<std::string> args;
  };
  // Names close to listed words, dotted hosts, version suffixes and interpreters, as ordinary
  // servers run them.
  const std::vector<Case> cases = {
      {"apt-get", "/usr/bin/apt-get", {"apt-get", "-y", "-o", "Dpkg::Options::=--force-confold", "upgrade"}},
      {"dpkg", "/usr/bin/dpkg", {"/usr/bin/dpkg", "--status-fd", "23", "--configure", "--pending"}},
      {"unattended-upgr", "/usr/bin/python3.11", {"/usr/bin/python3", "/usr/bin/unattended-upgrade"}},
      {"restic", "/usr/bin/restic", {"restic", "-r", "s3:https://s3.example.com/bkp", "backup", "/srv"}},
      {"borg", "/usr/bin/borg", {"borg", "create", "--stats", "ssh://bkp@10.0.0.7:2222/./repo::{now}", "/etc"}},
      {"rsync", "/usr/bin/rsync", {"rsync", "-aHAX", "--delete", "/srv/", "backup@bkp.example.com:/srv/"}},
      {"make", "/usr/bin/make", {"make", "-j8", "all"}},
      {"cc1plus",
       "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus",
       {"/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", "-quiet", "-march=x86-64"}},
      {"cargo", "/root/.cargo/bin/cargo", {"cargo", "build", "--release"}},
      {"node", "/usr/bin/node", {"node", "/srv/app/node_modules/.bin/webpack", "--mode=production"}},
      {"dockerd",
       "/usr/bin/dockerd",
       {"/usr/bin/dockerd", "-H", "fd://", "--containerd=/run/containerd/containerd.sock"}},
      {"containerd-shim",
       "/usr/bin/containerd-shim-runc-v2",
       {"/usr/bin/containerd-shim-runc-v2", "-namespace", "moby"}},
      {"runc", "/usr/bin/runc", {"runc", "init"}},
      {"kubelet", "/usr/bin/kubelet", {"/usr/bin/kubelet", "--config=/var/lib/kubelet/config.yaml"}},
      {"node_exporter", "/usr/local/bin/node_exporter", {"/usr/local/bin/node_exporter", "--collector.systemd"}},
      {"zabbix_agentd", "/usr/sbin/zabbix_agentd", {"/usr/sbin/zabbix_agentd", "-c", "/etc/zabbix/zabbix_agentd.conf"}},
      {"telegraf", "/usr/bin/telegraf", {"/usr/bin/telegraf", "-config", "/etc/telegraf/telegraf.conf"}},
      {"vim", "/usr/bin/vim.basic", {"vim", "/etc/nginx/sites-enabled/default"}},
      {"nginx", "/usr/sbin/nginx", {"nginx: worker process"}},
      {"php-fpm8.2", "/usr/sbin/php-fpm8.2", {"php-fpm: pool www"}},
      {"postgres", "/usr/lib/postgresql/15/bin/postgres", {"postgres: 15/main: checkpointer"}},
      {"mysqld", "/usr/sbin/mysqld", {"/usr/sbin/mysqld"}},
      {"redis-server", "/usr/bin/redis-server", {"/usr/bin/redis-server 127.0.0.1:6379"}},
      {"sshd", "/usr/sbin/sshd", {"sshd: deploy [priv]"}},
      {"cron", "/usr/sbin/cron", {"/usr/sbin/cron", "-f"}},
      {"ksmtuned", "/usr/sbin/ksmtuned", {"/bin/bash", "/usr/sbin/ksmtuned"}},
      {"irqbalance", "/usr/sbin/irqbalance", {"/usr/sbin/irqbalance", "--foreground"}},
      {"watchdog", "/usr/sbin/watchdog", {"/usr/sbin/watchdog"}},
      {"certbot", "/usr/bin/python3.11", {"/usr/bin/python3", "/usr/bin/certbot", "-q", "renew"}},
      {"fail2ban-server", "/usr/bin/python3.11", {"/usr/bin/python3", "/usr/bin/fail2ban-server", "-xf", "start"}},
      {"python3.11", "/usr/bin/python3.11", {"python3.11", "-m", "http.server", "8000"}},
      {"gcc-12", "/usr/bin/gcc-12", {"gcc-12", "-O2", "-c", "x.c"}},
      {"node-18", "/usr/bin/node", {"node-18", "server.js"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw;
    // NUL-separated arguments, with a NUL after the last one too.
    for (const std::string& a : c.args) raw += a + '\0';
    std::string joined = raw;
    // The same arguments joined by blanks, the form a command line takes when read as one string.
    std::replace(joined.begin(), joined.end(), '\0', ' ');
    // Both forms are passed, so fragments are read from the raw NUL-separated arguments.
    EXPECT_EQ(defaultSignatures().MinerMatch(c.name, c.args[0], joined, c.exe, raw), "");
    Proc p;
    p.Name = c.name;
    p.argv0 = c.args[0];
    p.Exe = c.exe;
    // Marked known so MasqueradeMatch judges by Exe instead of falling back to argv0.
    p.exeKnown = true;
    // The kernel thread names are passed in; "ksmtuned" starts like "kswapd0" yet must not match.
    EXPECT_EQ(MasqueradeMatch(p, {"kworker/0:1", "kswapd0", "migration/0"}), "");
  }
}

TEST(BusyNameTest, Cases) {
  struct Case {
    std::string name, argv0;
    bool want;
  };
  // "clickhouse-serv" is 15 bytes, the kernel's cut, so it is accepted; "clickhouse-ser" is 14
  // bytes, no cut happened, and argv0's longer name does not help it.
  const Case cases[] = {
      {"mysqld", "/usr/sbin/mysqld", true},
      {"MySQLd", "", true},
      {"clickhouse-serv", "/usr/bin/clickhouse-server", true},  // the kernel's 15 bytes
      {"clickhouse-serv", "clickhouse", true},                  // by its 15 bytes alone
      {"unattended-upgr", "/usr/bin/python3", true},            // listed as the kernel writes it
      {"worker", "/usr/sbin/mysqld", false},                    // argv0 alone never counts
      {"clickhouse-ser", "/usr/bin/clickhouse-server", false},  // 14 bytes: no cut happened
      {"some-long-named", "/usr/bin/some-long-named-thing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.argv0);
    EXPECT_EQ(defaultSignatures().BusyName(c.name, c.argv0), c.want);
  }
}

// --- ProcessSignals ---

constexpr int kAgentPID = 4242;
// Unix seconds used as the wall-clock base of every sample.
constexpr int64_t kT0 = 1'700'000'000;

// An instant at kT0 plus s seconds, with a monotonic reading.
Instant At(int64_t s) { return Instant{(kT0 + s) * kSecond, (100 + s) * kSecond}; }

// exeKnown follows from a non-empty exe, Cmd defaults to argv0, and startTime is 1000 + pid, so
// pid 40 gets 1040 and the busy-run key "40:1040".
Proc P(int pid, std::string name, std::string exe, std::string argv0, std::string cmd = "", double cpu = 0) {
  Proc p;
  p.PID = pid;
  p.Name = std::move(name);
  p.exeKnown = !exe.empty();
  p.Exe = std::move(exe);
  p.argv0 = std::move(argv0);
  p.Cmd = cmd.empty() ? p.argv0 : std::move(cmd);
  p.CPU = cpu;
  p.startTime = 1000 + static_cast<uint64_t>(pid);
  return p;
}

// at() throws when the field is absent; a field of another type gives "<not a string>", so a type
// mismatch fails the comparison instead of crashing.
std::string Text(const Signal& s, const std::string& field) {
  const auto* text = std::get_if<std::string>(&s.Detail->at(field));
  return text ? *text : "<not a string>";
}

// Returns -1 when the field holds something other than an int64_t.
int64_t Int(const Signal& s, const std::string& field) {
  const auto* n = std::get_if<int64_t>(&s.Detail->at(field));
  return n ? *n : -1;
}

// One ProcessSignals per test, so successive samples in a test share busy runs.
class ProcessSignalsTest : public ::testing::Test {
 protected:
  // The keys of one sample of these processes.
  std::vector<std::string> Keys(int64_t s, const std::vector<Proc>& processes, const DeployContext& deploy = {}) {
    // Each Update drops the previous sample's signals before building new ones.
    signals_.Update(At(s), processes, deploy);
    std::vector<std::string> keys;
    // std::map iterates in key order, so every expected key list here is written sorted.
    for (const auto& [key, signal] : signals_.signals()) keys.push_back(key);
    return keys;
  }

  // Redacted form, so a signal's reported process shows its redacted command line.
  ProcessSignals signals_{kAgentPID, CommandLineForm::kRedacted};
};

TEST_F(ProcessSignalsTest, Kinds) {
  struct Expect {
    std::string key, kind, field, value;  // field: "match" or "source"
  };
  struct Case {
    const char* name;
    Proc proc;
    std::vector<Expect> want;
  };
  // A kernel thread named like a miner; the kernel flag alone must keep it out of every test.
  Proc kernel = P(50, "xmrig", "", "");
  kernel.kernel = true;
  // Keys are the kind, then the name and the exe path (argv0 when exe is unknown) with "
  // (deleted)" removed; map order puts "deleted_exe:" before "miner:" before "tmp_exe:".
  const Case cases[] = {
      {"miner by name, deleted executable outside managed places",
       P(10, "XMRig", "/home/u/.x/xmrig (deleted)", "./xmrig"),
       {{"deleted_exe:/home/u/.x/xmrig", "deleted_exe", "source", "exe"},
        {"miner:xmrig:/home/u/.x/xmrig", "miner", "match", "name:xmrig"}}},
      {"miner through argv0, identity argv0 when exe unknown",
       P(11, "python3", "", "/opt/app/XMRig"),
       {{"miner:python3:/opt/app/XMRig", "miner", "match", "name:xmrig"}}},
      {"fragment in another command line",
       P(12, "curl", "/usr/bin/curl", "curl", "curl stratum+tcp://p:1"),
       {{"miner:curl:/usr/bin/curl", "miner", "match", "arg:stratum+tcp://"}}},
      {"fragment in grep's command line", P(13, "grep", "/usr/bin/grep", "grep", "grep stratum+tcp://"), {}},
      {"the agent itself", P(kAgentPID, "xmrig", "/tmp/xmrig (deleted)", "/tmp/xmrig"), {}},
      {"a kernel thread", kernel, {}},
      {"deleted executable in /tmp",
       P(14, "x", "/tmp/x (deleted)", "/tmp/x"),
       {{"deleted_exe:/tmp/x", "deleted_exe", "source", "exe"}, {"tmp_exe:/tmp/x", "tmp_exe", "source", "exe"}}},
      {"running from /var/tmp", P(15, "x", "/var/tmp/x", "x"), {{"tmp_exe:/var/tmp/x", "tmp_exe", "source", "exe"}}},
      {"deleted under /usr", P(16, "nginx", "/usr/sbin/nginx (deleted)", "nginx"), {}},
      {"deleted under /root",
       P(17, "t", "/root/t (deleted)", "t"),
       {{"deleted_exe:/root/t", "deleted_exe", "source", "exe"}}},
      {"deleted memory file",
       P(18, "3", "/memfd:x (deleted)", "3"),
       {{"deleted_exe:/memfd:x", "deleted_exe", "source", "exe"}}},
      {"exe unreadable, started from /dev/shm",
       P(19, "x", "", "/dev/shm/x"),
       {{"tmp_exe:/dev/shm/x", "tmp_exe", "source", "argv0"}}},
      {"exe unreadable, relative name", P(20, "x", "", "tmp/x"), {}},
      {"exe unreadable, relative name below the cwd /tmp", P(21, "x", "", "./x"), {}},
      {"exe known elsewhere, argv0 in /tmp", P(22, "python3", "/usr/bin/python3.11", "/tmp/x"), {}},
      {"not a temporary directory", P(23, "x", "/tmpfoo/x", "/tmpfoo/x"), {}},
      {"exe unknown does not test for deletion", P(24, "x", "", "/home/u/x (deleted)"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the fixture; all processes here have zero CPU, so no busy run leaks
    // between cases and each sample stands alone.
    signals_.Update(At(0), {c.proc}, {});
    std::vector<std::string> want_keys;
    for (const Expect& e : c.want) want_keys.push_back(e.key);
    std::vector<std::string> keys;
    for (const auto& [key, signal] : signals_.signals()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAreArray(want_keys));
    for (const Expect& e : c.want) {
      auto it = signals_.signals().find(e.key);
      // A missing key is already reported by the key comparison above; skipping avoids
      // dereferencing end().
      if (it == signals_.signals().end()) continue;
      EXPECT_EQ(it->second.Kind, e.kind);
      EXPECT_EQ(Text(it->second, e.field), e.value);
    }
  }
}

// A user process that passes for a kernel thread; real kernel threads and
// programs that merely start alike stay quiet.
TEST_F(ProcessSignalsTest, Masquerade) {
  Proc thread = P(2, "kworker/0:2", "", "");
  thread.kernel = true;
  // argv0 dressed as a bracketed kernel thread while the real name is "sleep".
  Proc bracketed = P(60, "sleep", "/home/u/.cache/sleep", "[kworker/0:2]");
  Proc named = P(61, "kworker/0:2", "/var/lib/x/kw", "kw");
  Proc dropper = P(62, "kswapd0", "/etc/kswapd0", "/etc/kswapd0");
  // Starts with "ks" like "kswapd0" but is a genuine program under /usr/sbin, so it must stay
  // quiet.
  Proc plain = P(63, "ksmtuned", "/usr/sbin/ksmtuned", "/usr/sbin/ksmtuned");
  signals_.Update(At(0), {thread, bracketed, named, dropper, plain}, {});
  std::map<std::string, std::string> got;
  for (const auto& [key, signal] : signals_.signals()) {
    if (signal.Kind == "masquerade") got[key] = Text(signal, "match");
  }
  // The real kernel thread and ksmtuned are absent; the three impostors match by the thread name
  // they imitate.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"masquerade:sleep:/home/u/.cache/sleep", "name:kworker/0:2"},
                     {"masquerade:kworker/0:2:/var/lib/x/kw", "name:kworker/0:2"},
                     {"masquerade:kswapd0:/etc/kswapd0", "name:kswapd0"},
                 }));
}

// A deploy copies a new binary over a running one; a deletion leaves nothing.
TEST_F(ProcessSignalsTest, ReplacedExecutablesAreNoDeletion) {
  testing::TempDir host;
  host.Write("srv/app/bin/server", "new build", 0755);
  // Boot an hour before kT0, so process start times can be turned into wall-clock instants.
  DeployContext deploy{.host = host.path(), .bootTime = kT0 - 3600};
  auto deleted = [](int pid, const std::string& path) {
    Proc p = P(pid, "server", path + " (deleted)", path);
    // The test's own user, who also owns the file written above.
    p.uid = static_cast<int>(getuid());
    // Boot plus a minute is kT0 - 3540, long before the file just written, so the file on disk is
    // newer than the running process.
    p.startTime = 100 * 60;  // a minute after boot, long before the new build
    return p;
  };
  // A file exists at the deleted path and is newer than the process: a deploy, so no signal.
  EXPECT_THAT(Keys(0, {deleted(40, "/srv/app/bin/server")}, deploy), IsEmpty());
  // Nothing exists at this path: a real deletion.
  EXPECT_THAT(Keys(0, {deleted(41, "/srv/app/bin/gone")}, deploy), ElementsAre("deleted_exe:/srv/app/bin/gone"));
  // Without the boot time no start is known, and nothing counts as replaced.
  deploy.bootTime = 0;
  EXPECT_THAT(Keys(0, {deleted(40, "/srv/app/bin/server")}, deploy), ElementsAre("deleted_exe:/srv/app/bin/server"));
}

// A file system that may hang is never entered to look for the replacement:
// the executable counts as deleted, as it would without the test.
TEST_F(ProcessSignalsTest, ReplacementIsNotLookedForOnRemoteOrHungMounts) {
  testing::TempDir host;
  host.Write("srv/app/bin/server", "new build", 0755);
  Proc p = P(40, "server", "/srv/app/bin/server (deleted)", "/srv/app/bin/server");
  p.uid = static_cast<int>(getuid());
  p.startTime = 100 * 60;
  DeployContext deploy{.host = host.path(), .bootTime = kT0 - 3600};
  // Asserted first: with no mount limits the replacement is found, so the signals below come from
  // the mount rules alone.
  ASSERT_THAT(Keys(0, {p}, deploy), IsEmpty());

  // "/srv/app" is the mount holding the executable, so its replacement is never looked at.
  const std::vector<std::string> remote = {"/mnt/nfs", "/srv/app"};
  deploy.remoteMounts = &remote;
  EXPECT_THAT(Keys(0, {p}, deploy), ElementsAre("deleted_exe:/srv/app/bin/server"));
  deploy.remoteMounts = nullptr;

  // The stat of /srv hangs until the test ends, which leaves it hung.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The stat function blocks until release; with a 20 ms limit the guard gives up and records the
  // mount as hung.
  StatfsGuard statfs(20 * kMillisecond, [released](const std::string&) -> Result<DiskStat> {
    released.wait();
    return DiskStat{};
  });
  StderrCapture captured;  // the guard logs the hang
  // Fails because the stat did not finish within the limit.
  EXPECT_FALSE(statfs.Stat("/srv"));
  (void)captured.Text();
  deploy.statfs = &statfs;
  EXPECT_THAT(Keys(0, {p}, deploy), ElementsAre("deleted_exe:/srv/app/bin/server"));
  // The hung "/srv" covers paths below it, which is why the replacement was not looked for.
  EXPECT_TRUE(statfs.OnHungMount("/srv/app/bin/server"));
  // Unblocks the stuck stat so its thread can finish before the guard and promise go out of scope.
  release.set_value();
}

TEST_F(ProcessSignalsTest, SignalCarriesTimeAndReportedProcess) {
  // The match looks at the raw command line; the report shows the redacted one.
  Proc p = P(30, "runner", "/srv/runner", "runner", "runner --pass stratum+tcp://wallet.1");
  signals_.Update(At(5), {p}, {});
  ASSERT_EQ(signals_.signals().size(), 1u);
  const Signal& s = signals_.signals().begin()->second;
  EXPECT_EQ(s.Key, "miner:runner:/srv/runner");
  // At is in Unix seconds: At(5) gives kT0 + 5.
  EXPECT_EQ(s.At, kT0 + 5);
  EXPECT_EQ(Text(s, "match"), "arg:stratum+tcp://");
  const Proc& reported = std::get<Proc>(s.Detail->at("process"));
  EXPECT_EQ(reported.PID, 30);
  // Whatever Reported produces under this form is what the signal carries.
  EXPECT_EQ(reported.Cmd, p.Reported().Cmd);
  EXPECT_EQ(reported.Cmd.find("wallet"), std::string::npos);

  // The next sample starts from nothing.
  EXPECT_THAT(Keys(65, {}), IsEmpty());
}

TEST_F(ProcessSignalsTest, HogNeedsFifteenUnbrokenMinutes) {
  // steady stays at 95 %; dipper drops to 85 % once after 14 minutes.
  std::vector<Proc> procs = {P(40, "steady", "/srv/a", "a", "", 95), P(41, "dipper", "/srv/b", "b", "", 95)};
  // Fifteen samples, at 0 through 840 seconds: the longest run reaches 14 minutes, one short of a
  // signal.
  for (int64_t t = 0; t < 900; t += 60) {
    SCOPED_TRACE(t);
    EXPECT_THAT(Keys(t, procs), IsEmpty());
  }
  // 85 % is below the 90 % mark, so dipper's run breaks at 900.
  procs[1].CPU = 85;
  // steady has been busy 900 s, exactly 15 minutes, which is enough.
  EXPECT_THAT(Keys(900, procs), ElementsAre("cpu_hog:steady"));
  const Signal& s = signals_.signals().at("cpu_hog:steady");
  EXPECT_EQ(s.Kind, "cpu_hog");
  EXPECT_EQ(Int(s, "minutes"), 15);
  EXPECT_EQ(Int(s, "since"), kT0);

  procs[1].CPU = 95;
  // dipper's new run starts at 960, its first busy sample after the dip.
  for (int64_t t = 960; t < 1860; t += 60) {
    SCOPED_TRACE(t);
    EXPECT_THAT(Keys(t, procs), ElementsAre("cpu_hog:steady"));
  }
  // 1890 - 960 = 930 s, 15.5 minutes, so dipper now qualifies; steady is at 1890 s.
  EXPECT_THAT(Keys(1890, procs), ElementsAre("cpu_hog:dipper", "cpu_hog:steady"));
  EXPECT_EQ(Int(signals_.signals().at("cpu_hog:dipper"), "minutes"), 15);  // 15.5 minutes, fractions dropped
  EXPECT_EQ(Int(signals_.signals().at("cpu_hog:dipper"), "since"), kT0 + 960);
  // 1890 s is 31.5 minutes, reported as 31.
  EXPECT_EQ(Int(signals_.signals().at("cpu_hog:steady"), "minutes"), 31);
}

TEST_F(ProcessSignalsTest, HogForgetsExitedAndReusedProcesses) {
  Proc p = P(40, "worker", "/srv/w", "w", "", 100);
  Keys(0, {p});
  // One sample without the process ends its run, so busy runs are empty.
  Keys(60, {});  // gone for one sample
  EXPECT_THAT(signals_.busyRuns(), IsEmpty());
  // Back at 900 the run restarts from zero, so no signal despite the earlier start.
  EXPECT_THAT(Keys(900, {p}), IsEmpty());

  Proc reused = p;
  // startTime becomes 1041, so its run is keyed "40:1041" and starts fresh at 1800.
  reused.startTime++;  // the same pid, another process
  EXPECT_THAT(Keys(1800, {reused}), IsEmpty());
  EXPECT_EQ(signals_.busyRuns().size(), 1u);
  EXPECT_TRUE(signals_.busyRuns().contains("40:1041"));

  // Kernel threads and the agent are never timed.
  Proc kernel = P(2, "kthreadd", "", "", "", 100);
  kernel.kernel = true;
  // The old pid 40 is also gone here, so its run is dropped while neither newcomer starts one.
  Keys(1860, {kernel, P(kAgentPID, "kestrelmoor-age", "/usr/bin/a", "a", "", 100)});
  EXPECT_THAT(signals_.busyRuns(), IsEmpty());
}

TEST_F(ProcessSignalsTest, HogSparesBusyNamesAndMergesSameNames) {
  std::vector<Proc> procs = {
      P(50, "mysqld", "/usr/sbin/mysqld", "/usr/sbin/mysqld", "", 100),
      P(51, "MariaDBd", "/usr/sbin/mariadbd", "mariadbd", "", 100),  // busy names compare lower-cased
      P(52, "evil", "/srv/evil", "/usr/sbin/mysqld", "", 100),       // argv0 does not count
      P(53, "worker", "/srv/w", "worker", "", 100),
      P(54, "worker", "/srv/w", "worker", "", 90),  // exactly 90 % is busy
  };
  for (int64_t t = 0; t < 900; t += 60) Keys(t, procs);
  // Keys are by name, so both worker processes share one signal.
  EXPECT_THAT(Keys(900, procs), ElementsAre("cpu_hog:evil", "cpu_hog:worker"));
  // The merged signal reports pid 54, the later of the two in the list.
  EXPECT_EQ(std::get<Proc>(signals_.signals().at("cpu_hog:worker").Detail->at("process")).PID, 54);
}

TEST_F(ProcessSignalsTest, LongKeysAreCut) {
  // "tmp_exe:/tmp/" is 13 bytes; two-byte characters follow, so byte 300
  // falls inside one and the cut moves back to 299.
  std::string argv0 = "/tmp/";
  // Each é is two bytes, so the path is 5 + 800 bytes long.
  for (int i = 0; i < 400; i++) argv0 += "\u00e9";
  // 13 bytes of prefix plus 143 two-byte characters make 299 bytes; a 144th would end at 301, past
  // the cut, so the cut lands at 299 and an ellipsis follows.
  std::string want = "tmp_exe:/tmp/";
  for (int i = 0; i < 143; i++) want += "\u00e9";
  want += "\u2026";

  EXPECT_THAT(Keys(0, {P(60, "x", "", argv0)}), ElementsAre(want));
  // The signal's own Key holds the same cut string as its map key.
  EXPECT_EQ(signals_.signals().at(want).Key, want);
}

}  // namespace
}  // namespace agent
