#include "messages.h"

namespace agent {}  // namespace agent
