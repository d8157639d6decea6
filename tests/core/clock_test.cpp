#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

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

// The instants that dates and times written by others name, whatever their text form.
namespace kesto {
namespace {
namespace instant_tests {

// 2026-11-03T00:00:00Z.
constexpr double kNov3 = 1793664000.0;

TEST(ParseInstant, ReadsDatesAndDateTimesInTheirUsualForms) {
  struct Case {
    std::string text;
    std::optional<double> instant;
  };
  const std::vector<Case> cases{
      {"1970-01-01", 0.0},
      {"2026-11-03", kNov3},
      {"2026-11-03T09:15:00Z", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03t09:15:00z", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03 09:15:00+00:00", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03 10:15:00+01:00", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03T07:15:00-02:00", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03T10:45:00+0130", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03T11:15:00+02", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03 04:15:00 -5", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03   09:15:00", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03T09:15Z", kNov3 + 9 * 3600 + 15 * 60},
      {"2026-11-03 08:05:30.500000+00:00", kNov3 + 8 * 3600 + 5 * 60 + 30.5},
      {"2026-11-3 9:05:30.25", kNov3 + 9 * 3600 + 5 * 60 + 30.25},
      {"2026-11-03 00:30:00+01:00", kNov3 - 1800},
      {"  2026-11-03\n", kNov3},
      {"2024-02-29", 1709164800.0},
      {"1969-12-31T23:59:59Z", -1.0},
      // Not a date or time, or an impossible one.
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"03.11.2026", std::nullopt},
      {"2026-11", std::nullopt},
      {"26-11-03", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-02-29", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-11-00", std::nullopt},
      {"2026-11-03T24:00:00Z", std::nullopt},
      {"2026-11-03T09:60:00Z", std::nullopt},
      {"2026-11-03T09:15:61Z", std::nullopt},
      {"2026-11-03T09", std::nullopt},
      {"2026-11-03T09:15:00.Z", std::nullopt},
      {"2026-11-03T09:15:00+24:00", std::nullopt},
      {"2026-11-03T09:15:00+01:60", std::nullopt},
      {"2026-11-03T09:15:00Zulu", std::nullopt},
      {"2026-11-03T09:15:00 UTC", std::nullopt},
      {"2026-11-03x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto instant = parse_instant(c.text);
    ASSERT_EQ(instant.has_value(), c.instant.has_value());
    if (c.instant) {
      EXPECT_DOUBLE_EQ(*instant, *c.instant);
    }
  }
}

}  // namespace instant_tests
}  // namespace
}  // namespace kesto
