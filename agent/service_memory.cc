#include "service_memory.h"

#include <malloc.h>

namespace agent {

void tuneRuntime() {
  // Every thread would otherwise get its own arena, each holding freed memory.
  mallopt(M_ARENA_MAX, 2);
  // Give back the top of the heap once 128 KiB are free there, and serve large
  // blocks (scan buffers, encoded reports) from their own mappings, which are
  // returned whole when freed. Setting these also stops glibc from raising
  // them as the program runs.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ReleaseMemory() { malloc_trim(0); }

}  // namespace agent
