#include "procs.h"

namespace agent {}  // namespace agent
