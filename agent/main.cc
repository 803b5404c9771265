// kestrelmoor-agent: a monitoring and security-inventory agent for one Linux server.
#include <sys/prctl.h>

#include "cli.h"

int main(int argc, char** argv) {
  // First, before the configuration (and its token) or the proxy variables
  // are read, in every command: no core file is written, and no other process
  // of the same user may read this one's memory or environment through /proc
  // or ptrace. What the agent reads of its own /proc stays readable to it.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return agent::Main(argc, argv);
}
