// How a process's arguments are read for signs of mining software: a
// fragment counts only where it stands the way miners take it (an argument of
// its own, the start of one, a pool host with a port), never inside a script
// or a search pattern; and programs that only search, filter or log text are
// not read at all, also when a wrapper such as sudo or timeout starts them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The arguments as /proc/PID/cmdline holds them, NUL-separated; a text
// without NULs (a joined command line) is split at blanks instead.
std::vector<std::string_view> SplitArgs(std::string_view raw);
// The same into `out`, which keeps its capacity from call to call.
void SplitArgs(std::string_view raw, std::vector<std::string_view>& out);

// Whether the process only searches, shows or filters text, so that mining
// fragments in its arguments are what it looks for: a search tool, pager,
// editor, firewall or name lookup by its lower-cased kernel name or argv0
// element, "git grep", a perl one-liner, or a wrapper (sudo, timeout, nice,
// env, ssh HOST, docker exec ...) that starts one of these.
bool SearchesOnly(std::string_view name, std::string_view program, std::span<const std::string_view> args);

// The first of `fragments` (lower-case, in list order) that the arguments use
// as miners do, or "". Protocol fragments ("stratum+tcp://") count as an
// argument, at its start or after "="; option fragments ("--donate-level",
// "-a rx/0") as an argument or the start of one; pool names as the host of a
// host:port, of a protocol URL, or of a pool option's value (-o, --url ...).
// An argument holding blanks (a script, a message) never counts. Only the
// fragments at `candidates` (ascending indices: those that occur in the
// command line at all) are looked at.
std::string FragmentUse(std::span<const std::string_view> args, const std::vector<std::string>& fragments,
                        std::span<const int> candidates);

}  // namespace agent
