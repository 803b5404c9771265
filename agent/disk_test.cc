#include "disk.h"

#include <gtest/gtest.h>
