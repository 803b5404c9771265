#include "rules.h"

namespace agent {}  // namespace agent
