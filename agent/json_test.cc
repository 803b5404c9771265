#include "json.h"

#include <gtest/gtest.h>
