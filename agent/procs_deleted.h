// Deleted executables: the kernel marks the exe link of a process whose file
// was deleted with " (deleted)". Outside the places package managers and
// container runtimes manage, that is suspicious, unless a deploy copied a new
// binary over the old one: then the file at its path is the service's own new
// version. The process signals use these tests to tell the two apart.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

// The temporary directories: an executable there is suspicious wherever it
// came from, and never a deploy.
inline constexpr std::array<std::string_view, 4> tmpPrefixes = {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/shm/"};

// Whether path lies in one of tmpPrefixes.
bool InTemporaryDirectory(std::string_view path);

// What the kernel appends to the exe link target of a deleted executable.
inline constexpr std::string_view kDeletedSuffix = " (deleted)";

// The exe link target without kDeletedSuffix, or as it is when not deleted.
std::string_view WithoutDeletedSuffix(std::string_view exe);

// Whether an exe link target names a deleted executable outside the places
// where package managers and container runtimes replace files.
bool SuspiciousDeleted(std::string_view exe);

// Whether the executable at `path` (as the host sees it; read below `host`,
// the host root, "/" in the service) was replaced in place while the process
// ran: the path holds a regular file again, executable by its owner, owned by
// `uid` (the running process's owner), modified at or after `startedUnix`
// (the process's start in Unix seconds), and the path is not under a
// temporary directory ("/tmp/", "/var/tmp/", "/dev/shm/", "/run/shm/") nor an
// anonymous memory file ("/memfd:"). Anything that cannot be checked (no file,
// a link, a directory, a device, unreadable metadata, another owner) is false.
// `path` is the exe link's target without its " (deleted)" suffix.
bool ReplacedInPlace(const std::string& host, std::string_view path, uid_t uid, int64_t startedUnix);

}  // namespace agent
