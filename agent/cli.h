// The command line: the subcommand table, the usage and version texts, and the
// flag-style option parser of `run`, `check` and `status`. Parsing is separate from acting
// so that every answer can be tested without running a service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent {

inline constexpr const char kConfigEnv[] = "KESTRELMOOR_AGENT_CONFIG";
inline constexpr const char kDocsURL[] = "https://kestrelmoor.com/docs/agent/monitoring";

// What the command line asks for.
struct Invocation {
  enum Action { kAnswer, kRun, kCheck, kStatus };
  Action action = kAnswer;
  // kAnswer: the texts for standard output and standard error, and the exit status.
  std::string out;
  std::string err;
  int status = 0;
  // kRun, kCheck, kStatus: the configuration file to load.
  std::string config_path;
  // kStatus: JSON instead of lines for a person.
  bool json = false;
};

// Decides what the arguments (without the program name) ask for. env_config is
// the value of KESTRELMOOR_AGENT_CONFIG, empty when unset.
Invocation ParseCommandLine(const std::vector<std::string>& args, std::string_view env_config);

// The usage text, every line ended by a newline.
std::string UsageText();

// The process entry: parses argv, answers or hands over to run or check, and
// returns the exit status.
int Main(int argc, char** argv);

}  // namespace agent
