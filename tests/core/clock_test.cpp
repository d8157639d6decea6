#include <gtest/gtest.h>

#include <chrono>

#include "kesto/core/clock.hpp"

namespace kesto {
namespace {

TEST(Clock, ProcessClocksReadTheirTimeBases) {
  const double system_now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(Clock::wall().now(), system_now, 5.0);
  const Clock monotonic = Clock::monotonic();
  const double first = monotonic.now();
  EXPECT_NEAR(first, monotonic_seconds(), 5.0);
  EXPECT_GE(monotonic.now(), first);
}

// A test's clock is read afresh at every call, so moving the fake time moves what the owner sees.
TEST(Clock, CallableClockIsReadAtEveryCall) {
  double fake_now = 1000.0;
  const Clock clock = [&] { return fake_now; };
  EXPECT_EQ(clock.now(), 1000.0);
  fake_now += 59.9;
  EXPECT_EQ(clock.now(), 1059.9);
  const Clock copy = clock;
  fake_now = 5.0;
  EXPECT_EQ(copy.now(), 5.0);
}

}  // namespace
}  // namespace kesto
