#include "sender.h"

#include <gtest/gtest.h>
