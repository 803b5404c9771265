#include "clock.h"
#include <gtest/gtest.h>
