#include "procfs.h"

namespace agent {}
