#include "service.h"

#include <gtest/gtest.h>
