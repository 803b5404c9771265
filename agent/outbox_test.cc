#include "outbox.h"

#include <gtest/gtest.h>
