#include "http.h"

namespace agent {}  // namespace agent
