#include "text.h"
#include <gtest/gtest.h>
