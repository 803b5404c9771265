#include "inventory.h"
#include <gtest/gtest.h>
