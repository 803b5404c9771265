// Deleted executables replaced in place: a deploy that copies a new binary
// over the old one leaves the running process's exe link "(deleted)", though
// the file at its path is the service's own new version. The process signals
// use this test to keep such processes quiet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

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
