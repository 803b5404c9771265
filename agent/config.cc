#include "config.h"

namespace agent {}
