#include "messages.h"

#include <gtest/gtest.h>
