#include "json.h"

namespace agent {}
