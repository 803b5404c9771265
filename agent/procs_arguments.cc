// Reading a process's arguments for mining fragments: where a fragment stands
// in them, which programs are never read, and which program a wrapper starts.
#include "procs_arguments.h"

#include <algorithm>
#include <unordered_set>

#include "fs.h"
#include "text.h"

namespace agent {
namespace {

constexpr std::string_view kProtocolEnd = "://";
constexpr int kWrapperDepth = 4;  // sudo timeout nice grep is as deep as it gets

bool holdsBlank(std::string_view arg) { return arg.find_first_of(" \t\n") != std::string_view::npos; }

// Programs whose arguments legitimately hold mining fragments: search tools,
// pagers, editors and viewers, firewalls and name lookups that block or
// inspect a pool, loggers, and the agent itself (also under the 15 bytes the
// kernel keeps of its name). Lower case.
bool skipped(std::string_view program) {
  static const std::unordered_set<std::string_view> kSkip = {
      "grep", "egrep", "fgrep", "rg", "ag", "pgrep", "pkill", "ps", "less", "more", "tail", "head", "cat", "vi", "vim",
      "nano", "emacs", "journalctl", "man", "find", "locate", "htop", "top", "kestrelmoor-age", "kestrelmoor-agent",
      // Searching and filtering text.
      "zgrep", "zegrep", "zfgrep", "ugrep", "ack", "ack-grep", "sed", "awk", "gawk", "mawk", "nawk", "strings", "view",
      "nvim", "batcat", "bat", "most",
      // Firewalls, resolvers and captures aimed at a pool.
      "iptables", "ip6tables", "iptables-restore", "ip6tables-restore", "nft", "ipset", "dnsmasq", "unbound-control",
      "pihole", "dig", "nslookup", "host", "whois", "tcpdump", "tshark",
      // Writing a message about one.
      "logger"};
  return kSkip.contains(program);
}

// A program that starts another one; its options that take a value and the
// operands that stand before the command.
struct Wrapper {
  std::string_view name;
  std::vector<std::string_view> subcommands;  // one must come first (docker exec); none: any
  std::string_view valueLetters;              // short options that take the next argument
  std::vector<std::string_view> valueWords;   // long options that do
  int operands = 0;                           // before the command: timeout's duration, ssh's host
  bool assignments = false;                   // NAME=value words before the command (env, sudo)
};

const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> table = {
      {"sudo", {}, "ugCDhprtUT", {"--user", "--group", "--host", "--prompt", "--chdir", "--role", "--type"}, 0, true},
      {"doas", {}, "uC", {}, 0, false},
      {"timeout", {}, "ks", {"--kill-after", "--signal"}, 1, false},
      {"nice", {}, "n", {"--adjustment"}, 0, false},
      {"ionice", {}, "cnp", {"--class", "--classdata", "--pid"}, 0, false},
      {"nohup", {}, "", {}, 0, false},
      {"env", {}, "uCS", {"--unset", "--chdir", "--split-string"}, 0, true},
      {"xargs", {}, "adEILnPs", {"--arg-file", "--delimiter", "--eof", "--max-args", "--max-procs"}, 0, false},
      {"stdbuf", {}, "ioe", {"--input", "--output", "--error"}, 0, false},
      {"taskset", {}, "", {}, 1, false},
      {"chrt", {}, "", {}, 1, false},
      {"setsid", {}, "", {}, 0, false},
      {"watch", {}, "n", {"--interval"}, 0, false},
      {"tmux",
       {"new-session", "new", "new-window", "neww", "split-window", "splitw", "respawn-pane"},
       "cnstxyFe",
       {},
       0,
       false},
      {"screen", {}, "Scth", {}, 0, false},
      {"docker", {"exec"}, "euw", {"--env", "--user", "--workdir", "--env-file"}, 1, false},
      {"podman", {"exec"}, "euw", {"--env", "--user", "--workdir", "--env-file"}, 1, false},
      {"nerdctl", {"exec"}, "euw", {"--env", "--user", "--workdir"}, 1, false},
      {"kubectl", {"exec"}, "cn", {"--container", "--namespace", "--context"}, 1, false},
      {"ssh", {}, "bcDEeFIiJLlmOopQRSWw", {}, 1, false},
  };
  return table;
}

const Wrapper* wrapperNamed(std::string_view program) {
  for (const Wrapper& w : wrappers()) {
    if (w.name == program) return &w;
  }
  return nullptr;
}

bool assignment(std::string_view arg) {
  std::size_t eq = arg.find('=');
  return eq != std::string_view::npos && eq > 0 && arg.front() != '-';
}

// Whether the option takes the next argument as its value.
bool takesValue(const Wrapper& w, std::string_view arg) {
  if (arg.starts_with("--")) return std::find(w.valueWords.begin(), w.valueWords.end(), arg) != w.valueWords.end();
  if (arg.size() < 2) return false;
  // -u, or a bundle of letters that ends in one: screen -dmS NAME.
  bool letters =
      std::all_of(arg.begin() + 1, arg.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  return letters && w.valueLetters.find(arg.back()) != std::string_view::npos;
}

// The words of the command a wrapper starts, or none. A command given as
// one string (ssh HOST 'grep x /etc') is split at its blanks.
std::vector<std::string_view> wrappedCommand(const Wrapper& w, std::span<const std::string_view> args) {
  std::size_t i = 1;
  if (!w.subcommands.empty()) {
    while (i < args.size() && args[i].starts_with('-')) i++;
    if (i == args.size() || std::find(w.subcommands.begin(), w.subcommands.end(), args[i]) == w.subcommands.end()) {
      return {};
    }
    i++;
  }
  int operands = w.operands;
  for (; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg == "--") {
      i++;
      break;
    }
    if (arg.starts_with('-') && arg.size() > 1) {
      if (takesValue(w, arg)) i++;
    } else if (w.assignments && assignment(arg)) {
      continue;
    } else if (operands > 0) {
      operands--;
    } else {
      break;
    }
  }
  std::vector<std::string_view> words;
  for (; i < args.size(); i++) {
    if (!holdsBlank(args[i])) {
      words.push_back(args[i]);
      continue;
    }
    for (std::string_view rest = args[i]; !rest.empty();) {
      std::size_t start = rest.find_first_not_of(" \t\n'\"");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      std::size_t end = rest.find_first_of(" \t\n'\"");
      words.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  return words;
}

// git grep, perl -ne '...': a program that searches with one of its modes.
bool searchingMode(std::string_view program, std::span<const std::string_view> args) {
  if (program == "git") {
    for (std::size_t i = 1; i < args.size(); i++) {
      if (args[i] == "-c" || args[i] == "-C") {
        i++;
      } else if (!args[i].starts_with('-')) {
        return args[i] == "grep";
      }
    }
    return false;
  }
  if (program.starts_with("perl")) {
    return std::any_of(args.begin() + 1, args.end(), [](std::string_view a) {
      return a.starts_with('-') && !a.starts_with("--") && a.find_first_of("enp") != std::string_view::npos;
    });
  }
  return false;
}

bool searchesOnly(std::span<const std::string_view> args, int depth) {
  if (args.empty()) return false;
  std::string_view program = BaseName(args[0]);
  if (skipped(program) || searchingMode(program, args)) return true;
  const Wrapper* w = wrapperNamed(program);
  if (w == nullptr || depth >= kWrapperDepth) return false;
  std::vector<std::string_view> command = wrappedCommand(*w, args);
  return searchesOnly(command, depth + 1);
}

// --- where fragments stand ---

bool hostChar(char c) { return (c >= 'a' && c <= 'z') || IsAsciiDigit(c) || c == '.' || c == '-'; }

bool poolOption(std::string_view arg) {
  return arg == "-o" || arg == "--url" || arg == "--pool" || arg == "-p" || arg == "-pool" || arg == "-uri";
}

bool poolOptionValue(std::string_view arg) {
  for (std::string_view prefix : {"-o=", "--url=", "--pool=", "-pool=", "-uri="}) {
    if (arg.starts_with(prefix)) return true;
  }
  return false;
}

// The pool name at `at` of the argument is the end of a host: a whole host
// or its domain, nothing of a longer name after it.
bool poolHostAt(std::string_view arg, std::size_t at, std::size_t size, std::size_t& hostStart) {
  std::size_t end = at + size;
  if (end < arg.size() && hostChar(arg[end])) return false;
  if (at > 0 && arg[at - 1] != '.' && hostChar(arg[at - 1])) return false;
  hostStart = at;
  while (hostStart > 0 && hostChar(arg[hostStart - 1])) hostStart--;
  return true;
}

bool poolUse(std::span<const std::string_view> args, std::size_t i, std::string_view pool,
             const std::vector<std::string>& fragments) {
  std::string_view arg = args[i];
  bool optionValue = (i > 0 && poolOption(args[i - 1])) || poolOptionValue(arg);
  for (std::size_t at = arg.find(pool); at != std::string_view::npos; at = arg.find(pool, at + 1)) {
    std::size_t host = 0;
    if (!poolHostAt(arg, at, pool.size(), host)) continue;
    std::size_t end = at + pool.size();
    bool withPort = end + 1 < arg.size() && arg[end] == ':' && IsAsciiDigit(arg[end + 1]);
    bool afterProtocol = std::any_of(fragments.begin(), fragments.end(), [&](const std::string& f) {
      return f.ends_with(kProtocolEnd) && arg.substr(0, host).ends_with(f);
    });
    if (withPort || afterProtocol || optionValue) return true;
  }
  return false;
}

bool optionUse(std::span<const std::string_view> args, std::size_t i, std::string_view fragment) {
  // "-a rx/0" spans two arguments: the option, then a value that begins with the rest.
  std::size_t blank = fragment.find(' ');
  if (blank == std::string_view::npos) return args[i].starts_with(fragment);
  if (args[i] != fragment.substr(0, blank) || i + 1 == args.size()) return false;
  std::string_view rest = fragment.substr(blank + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  return !holdsBlank(args[i + 1]) && args[i + 1].starts_with(rest);
}

bool protocolUse(std::string_view arg, std::string_view fragment) {
  if (arg.starts_with(fragment)) return true;
  std::size_t at = arg.find(fragment);
  return at != std::string_view::npos && at > 0 && arg[at - 1] == '=';
}

}  // namespace

std::vector<std::string_view> SplitArgs(std::string_view raw) {
  std::vector<std::string_view> args;
  SplitArgs(raw, args);
  return args;
}

void SplitArgs(std::string_view raw, std::vector<std::string_view>& args) {
  args.clear();
  const char separator = raw.find('\0') != std::string_view::npos ? '\0' : ' ';
  while (!raw.empty()) {
    std::size_t end = raw.find(separator);
    std::string_view arg = raw.substr(0, end);
    if (!arg.empty()) args.push_back(arg);
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
}

bool SearchesOnly(std::string_view name, std::string_view program, std::span<const std::string_view> args) {
  return skipped(name) || skipped(program) || searchesOnly(args, 0);
}

std::string FragmentUse(std::span<const std::string_view> args, const std::vector<std::string>& fragments,
                        std::span<const int> candidates) {
  for (int index : candidates) {
    const std::string& fragment = fragments[static_cast<std::size_t>(index)];
    const bool protocol = fragment.ends_with(kProtocolEnd);
    const bool option = fragment.starts_with('-');
    for (std::size_t i = 0; i < args.size(); i++) {
      if (holdsBlank(args[i])) continue;
      bool used = protocol ? protocolUse(args[i], fragment)
                  : option ? optionUse(args, i, fragment)
                           : poolUse(args, i, fragment, fragments);
      if (used) return fragment;
    }
  }
  return "";
}

}  // namespace agent
