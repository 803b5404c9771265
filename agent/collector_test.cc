#include "collector.h"

#include <gtest/gtest.h>
