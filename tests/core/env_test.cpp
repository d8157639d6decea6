// Setting a variable of the process environment through the one environment helper.

#include <gtest/gtest.h>

#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

TEST(SetEnv, SetsTheVariableForLaterReadsAndRefusesBadNames) {
  testing::ScopedEnv restore("KESTO_TEST_SET_ENV", std::nullopt);
  set_env("KESTO_TEST_SET_ENV", "1");
  EXPECT_EQ(env_text("KESTO_TEST_SET_ENV"), "1");
  set_env("KESTO_TEST_SET_ENV", "");
  EXPECT_EQ(env_text("KESTO_TEST_SET_ENV"), "") << "set, and empty";
  for (const char* bad : {"", "A=B"}) EXPECT_THROW(set_env(bad, "x"), ValueError) << bad;
  EXPECT_THROW(set_env(nullptr, "x"), ValueError);
}

}  // namespace
}  // namespace kesto
