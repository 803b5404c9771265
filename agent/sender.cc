#include "sender.h"

namespace agent {}  // namespace agent
