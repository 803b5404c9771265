#include "procs_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "procs_signals.h"

namespace agent {
namespace {

// The arguments as the kernel hands them over, NUL-separated.
std::string Raw(const std::vector<std::string>& args) {
  std::string raw;
  for (const std::string& a : args) {
    raw += a;
    raw += '\0';
  }
  return raw;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The match of a process with these arguments; its name is the first one's
// last path element.
std::string Match(const std::vector<std::string>& args) {
  std::string argv0 = args.empty() ? "" : args[0];
  std::string name = argv0.substr(argv0.rfind('/') + 1).substr(0, 15);
  return defaultSignatures().MinerMatch(name, argv0, Joined(args), "/usr/bin/" + name, Raw(args));
}

TEST(SplitArgsTest, Cases) {
  EXPECT_EQ(SplitArgs(std::string("a\0b c\0\0d", 8)), (std::vector<std::string_view>{"a", "b c", "d"}));
  EXPECT_EQ(SplitArgs("a  b c"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(SplitArgs("").empty());
}

// Miners, their droppers and proxies, started the way they are in the wild.
TEST(FragmentUseTest, MinersAreCaught) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"/home/u/.cache/sys", "-o", "stratum+tcp://pool.example.net:3333", "-u", "wallet"}, "arg:stratum+tcp://"},
      {{"./a", "--url=stratum+ssl://gulf.moneroocean.stream:20128"}, "arg:stratum+ssl://"},
      {{"/opt/x/run", "stratum+tcp://"}, "arg:stratum+tcp://"},
      {{"node", "miner.js", "--donate-level", "1"}, "arg:--donate-level"},
      {{"node", "miner.js", "--donate-level=0"}, "arg:--donate-level"},
      {{"/usr/local/bin/update", "-a", "rx/0", "-o", "10.0.0.5:3333"}, "arg:-a rx/0"},
      {{"/usr/local/bin/update", "--algo", "rx/0"}, "arg:--algo rx/0"},
      {{"/usr/local/bin/update", "--coin", "monero", "-o", "10.0.0.5:3333"}, "arg:--coin monero"},
      {{"svc", "--randomx-1gb-pages", "--cpu-max-threads-hint=50"}, "arg:--randomx-"},
      {{"svc", "-o", "pool.supportxmr.com:443", "-u", "4Abc"}, "arg:supportxmr.com"},
      {{"svc", "-o", "pool.supportxmr.com", "-u", "4Abc"}, "arg:supportxmr.com"},  // a pool option's value
      {{"svc", "--url", "xmr-eu1.nanopool.org"}, "arg:nanopool.org"},
      {{"svc", "--pool=xmr.2miners.com"}, "arg:2miners.com"},
      {{"svc", "-c", "x.json", "gulf.moneroocean.stream:10128"}, "arg:moneroocean.stream"},  // a host and a port
      {{"/tmp/.x/kthreadd", "-B", "--url=stratum2+tcp://rx.unmineable.com:3333"}, "arg:stratum2+tcp://"},
      {{"sudo", "-u", "www-data", "/var/www/.x/run", "--donate-level", "1"}, "arg:--donate-level"},
      {{"timeout", "600", "node", "m.js", "-o", "stratum+tcp://p:3333"}, "arg:stratum+tcp://"},
      {{"nohup", "./svc", "-o", "pool.hashvault.pro:80"}, "arg:hashvault.pro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    EXPECT_EQ(Match(c.args), c.want);
  }
}

// Administration that looks for, blocks or writes about mining fragments.
TEST(FragmentUseTest, SearchesStayQuiet) {
  const std::vector<std::vector<std::string>> cases = {
      {"sudo", "grep", "-r", "stratum+tcp://", "/etc"},
      {"sudo", "-u", "root", "rg", "--donate-level", "/srv"},
      {"zgrep", "stratum+tcp://", "/var/log/syslog.2.gz"},
      {"ugrep", "-r", "--donate-level", "/home"},
      {"git", "grep", "stratum+tcp://"},
      {"git", "-C", "/srv/repo", "grep", "-n", "--donate-level"},
      {"sed", "-n", "\\#stratum+tcp://#p", "/var/log/app.log"},
      {"awk", "/stratum\\+tcp:\\/\\//", "/var/log/app.log"},
      {"perl", "-ne", "print if /stratum\\+tcp/", "/var/log/app.log"},
      {"strings", "/tmp/sample.bin"},
      {"nvim", "/etc/xmrig.json"},
      {"iptables", "-A", "OUTPUT", "-d", "pool.minexmr.com", "-j", "DROP"},
      {"nft", "add", "rule", "inet", "filter", "output", "ip", "daddr", "pool.supportxmr.com", "drop"},
      {"ipset", "add", "miners", "pool.supportxmr.com"},
      {"dig", "pool.supportxmr.com"},
      {"nslookup", "xmr.2miners.com"},
      {"host", "gulf.moneroocean.stream"},
      {"whois", "nanopool.org"},
      {"tcpdump", "-i", "eth0", "host", "pool.minexmr.com", "and", "port", "4444"},
      {"tshark", "-f", "host pool.minexmr.com"},
      {"logger", "-t", "watchdog", "blocked", "stratum+tcp://pool:3333"},
      {"unbound-control", "local_zone", "supportxmr.com", "always_nxdomain"},
      {"timeout", "10", "grep", "-r", "stratum+tcp://", "/tmp"},
      {"nice", "-n", "19", "ionice", "-c3", "grep", "-r", "--donate-level", "/"},
      {"env", "LC_ALL=C", "grep", "-rn", "stratum+ssl://", "/srv"},
      {"xargs", "-0", "grep", "-l", "stratum+tcp://"},
      {"watch", "-n", "60", "grep -c stratum+tcp:// /var/log/app.log"},
      {"ssh", "-p", "2222", "web1", "grep -r stratum+tcp:// /etc"},
      {"docker", "exec", "-it", "web", "grep", "-r", "--donate-level", "/app"},
      {"kubectl", "exec", "-n", "prod", "pod-1", "--", "grep", "-r", "stratum+tcp://", "/"},
      {"tmux", "new-session", "-d", "-s", "hunt", "grep -r stratum+tcp:// /"},
      // Not a search tool, but the fragment stands inside a script or a query.
      {"sh", "-c", "grep -q stratum+tcp:// /proc/*/cmdline && echo miner"},
      {"bash", "-c", "pkill -f 'xmrig --donate-level'"},
      {"python3", "check.py", "--pattern", "looks like stratum+tcp:// in logs"},
      {"curl", "-s", "https://supportxmr.com/api/pool/stats"},  // the pool's web site
      {"curl", "-s", "https://api.moneroocean.stream/pool/stats"},
      {"echo", "pool.supportxmr.com"},
      {"ping", "-c1", "pool.minexmr.com"},
      {"python3", "report.py", "--host", "nanopool.org"},
      {"app", "--url", "https://notsupportxmr.com:443/"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Joined(args));
    EXPECT_EQ(Match(args), "");
  }
}

// A wrapper that starts anything else is read as usual.
TEST(SearchesOnlyTest, LooksThroughWrappers) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {{"sudo", "grep", "x"}, true},
      {{"sudo", "-u", "grep", "node", "x"}, false},  // the user's name is grep; the program is node
      {{"sudo", "FOO=1", "less", "x"}, true},
      {{"timeout", "-s", "KILL", "5", "rg", "x"}, true},
      {{"timeout", "5", "node", "x"}, false},
      {{"screen", "-dmS", "grep", "node", "x"}, false},
      {{"screen", "-dmS", "s", "grep", "x"}, true},
      {{"docker", "run", "grep", "x"}, false},  // only exec starts a program
      {{"ssh", "host"}, false},
      {{"perl", "/usr/local/bin/report.pl"}, false},
      {{"git", "log"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    std::string raw = Raw(c.args);
    std::vector<std::string_view> args = SplitArgs(raw);
    EXPECT_EQ(SearchesOnly("", "", args), c.want);
  }
}

}  // namespace
}  // namespace agent
