// Signals that would end the service though nobody asked it to stop: SIGHUP
// (a terminal closing, a reload habit), SIGPIPE (a log reader or a server
// connection that went away) and SIGUSR1, SIGUSR2 and SIGALRM, whose default
// is to end the process without a line. The stop signals, SIGINT and SIGTERM,
// are the ticker's and the stop watch's.
#pragma once

#include "error.h"

namespace agent {

inline constexpr char kHangupLine[] =
    "SIGHUP ignored: the configuration is read only at start; restart the service to apply a change";

// Ignores SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM, and blocks SIGHUP in the
// calling thread. Called before any thread starts, so that all inherit the
// mask and a SIGHUP waits for WatchHangups. A write to a closed pipe or
// socket then fails with EPIPE where it is made.
void IgnoreStraySignals();

// Logs kHangupLine for each SIGHUP, on a thread of its own.
Status WatchHangups();

}  // namespace agent
