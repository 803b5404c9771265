#include "procs.h"

#include <gtest/gtest.h>
