#include "fs.h"
#include <gtest/gtest.h>
