#include "outbox.h"

namespace agent {}  // namespace agent
