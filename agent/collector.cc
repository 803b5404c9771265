#include "collector.h"

namespace agent {}  // namespace agent
