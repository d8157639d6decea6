#include <gtest/gtest.h>

#include "kesto/core/config.hpp"

TEST(Smoke, DefaultsBuild) { EXPECT_EQ(kesto::Settings::field_names().size(), 57u); }
