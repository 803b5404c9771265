#include "ticker.h"

namespace agent {}  // namespace agent
