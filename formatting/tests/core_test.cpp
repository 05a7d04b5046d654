#include <gtest/gtest.h>

#include "Compiler.h"

TEST(Placeholder, Builds) { EXPECT_TRUE(true); }
