#include "config.h"

#include <gtest/gtest.h>
