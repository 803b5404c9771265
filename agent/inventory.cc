#include "inventory.h"

namespace agent {}
