#include "rules.h"

#include <gtest/gtest.h>
