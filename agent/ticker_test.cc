#include "ticker.h"

#include <gtest/gtest.h>
