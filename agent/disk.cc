#include "disk.h"

namespace agent {}  // namespace agent
