#include "cli.h"

namespace agent {}
