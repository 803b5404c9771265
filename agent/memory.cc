#include "memory.h"

namespace agent {}
