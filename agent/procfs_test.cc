#include "procfs.h"

#include <gtest/gtest.h>
