/*
 * Turns the argument vector into an Invocation and then acts on it. ParseCommandLine picks the
 * subcommand from the first argument and hands the rest to ParseOptions for run, check and status.
 * Help, version and unknown input become kAnswer invocations that carry their texts and exit
 * status. Main is the only function that touches the environment and the process: it reads the
 * configuration variable, then calls run, check or showStatus, or writes the answer texts.
 */
#include "cli.h"

#include <unistd.h>

#include <cstdlib>

#include "build_info.h"
#include "check.h"
#include "config.h"
#include "fs.h"
#include "service.h"
#include "status_command.h"
#include "text.h"
#include "version.h"

namespace agent {
namespace {

std::string VersionLine() { return std::string("kestrelmoor-agent ") + agentVersion + "\n"; }

// The per-subcommand help, shown after an option error or for -h; only status lists -json.
// default_path is quoted, so a path with a space shows as "/srv/my agent.yaml".
std::string OptionList(std::string_view subcommand, std::string_view default_path) {
  std::string list = "Usage of ";
  list += subcommand;
  list += ":\n  -config string\n    \tconfig file (default ";
  list += Quote(default_path);
  list += ")\n";
  if (subcommand == "status") list += "  -json\n    \tprint the status as JSON\n";
  return list;
}

// Callers pass only run, check or status, so anything that is not run or check means status.
Invocation::Action ActionOf(std::string_view subcommand) {
  if (subcommand == "run") return Invocation::kRun;
  if (subcommand == "check") return Invocation::kCheck;
  return Invocation::kStatus;
}

// action keeps its kAnswer default, so Main writes out and err and returns status.
Invocation Answer(int status, std::string out, std::string err) {
  Invocation inv;
  inv.out = std::move(out);
  inv.err = std::move(err);
  inv.status = status;
  return inv;
}

// Parses the options after a subcommand in the flag style: "-config" or
// "--config", the value as the next argument or after "=", stopping at the
// first non-option or after "--". status also takes the boolean "-json"
// ("-json", "-json=true", "-json=false").
Invocation ParseOptions(std::string_view subcommand, const std::vector<std::string>& args, std::size_t first,
                        std::string_view env_config) {
  // An empty environment value counts as unset, and the built-in path is used.
  std::string default_path = env_config.empty() ? std::string(kDefaultConfigPath) : std::string(env_config);
  auto complain = [&](std::string complaint) {
    return Answer(2, "", complaint + "\n" + OptionList(subcommand, default_path));
  };

  Invocation inv;
  inv.action = ActionOf(subcommand);
  inv.config_path = default_path;
  // Later options override earlier ones, so -config /a -config /b yields /b.
  for (std::size_t i = first; i < args.size(); i++) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading '-' ends parsing, and everything after it is
    // ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // One or two dashes are accepted. A third dash, an empty name or a name starting with '=', as
    // in "---config" or "-=x", is a syntax error.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return complain("bad flag syntax: " + std::string(arg));

    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so "--config=/tmp/a=b.yaml" keeps "/tmp/a=b.yaml", and "--config="
    // gives an empty path.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help returns at once with status 0, even after other valid options.
    if (name == "h" || name == "help") return Answer(0, "", OptionList(subcommand, default_path));
    // For other subcommands, json falls through to the undefined-flag error below.
    if (name == "json" && inv.action == Invocation::kStatus) {
      if (has_value && value != "true" && value != "false") {
        return complain("invalid boolean value " + Quote(value) + " for -json");
      }
      // A bare -json means true.
      inv.json = !has_value || value == "true";
      continue;
    }
    if (name != "config") return complain("flag provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i + 1 >= args.size()) return complain("flag needs an argument: -config");
      // The next argument is taken whatever it looks like, so "--config -x" sets the path to "-x".
      value = args[++i];
    }
    inv.config_path = std::string(value);
  }
  return inv;
}

}  // namespace

std::string UsageText() {
  std::string text;
  text += std::string("kestrelmoor-agent ") + agentVersion + "\n";
  text += "\n";
  text += "Usage:\n";
  text += "  kestrelmoor-agent run     [--config FILE]   sample every 60 s, report every 5 min (the systemd service)\n";
  text +=
      "  kestrelmoor-agent check   [--config FILE]   take one sample and print the report it would send (sends nothing)\n";
  text +=
      "  kestrelmoor-agent status  [--config FILE] [--json]  tell whether the running service gets its reports through\n";
  text += "  kestrelmoor-agent version\n";
  text += "\n";
  text += std::string("Config: ") + kDefaultConfigPath + " (token, url, web_roots, intervals). See " + kDocsURL + "\n";
  return text;
}

Invocation ParseCommandLine(const std::vector<std::string>& args, std::string_view env_config) {
  // No arguments gives the usage with status 2, while asking for help gives the same text with
  // status 0.
  if (args.empty()) return Answer(2, "", UsageText());
  const std::string& first = args[0];
  if (first == "-h" || first == "help" || first == "--help") return Answer(0, "", UsageText());
  // Standard output holds the version line alone, which scripts read; the
  // build details follow on standard error.
  if (first == "-v" || first == "version" || first == "--version")
    return Answer(0, VersionLine(), BuildDetails() + "\n");
  // Subcommands match case-sensitively and only as the first argument, so an option placed before
  // them leads to the usage answer.
  if (first == "run" || first == "check" || first == "status") return ParseOptions(first, args, 1, env_config);
  return Answer(2, "", UsageText());
}

int Main(int argc, char** argv) {
  // Skips argv[0] when present; an argc of 0 gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* env_config = getenv(kConfigEnv);
  Invocation inv = ParseCommandLine(args, env_config != nullptr ? env_config : "");
  switch (inv.action) {
    case Invocation::kRun:
      // Ends the process at once: a delivery thread may still be blocked in
      // the network, and nothing must be torn down under it.
      _exit(run(inv.config_path));
    case Invocation::kCheck: return check(inv.config_path);
    case Invocation::kStatus: return showStatus(inv.config_path, inv.json);
    case Invocation::kAnswer: break;
  }
  // Only kAnswer reaches here, since run ends the process through _exit and the other actions
  // return.
  WriteAll(STDOUT_FILENO, inv.out);
  WriteAll(STDERR_FILENO, inv.err);
  return inv.status;
}

}  // namespace agent
