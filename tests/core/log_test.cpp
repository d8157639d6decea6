#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesto/core/log.hpp"
#include "kesto/core/log_throttle.hpp"

namespace kesto {
namespace {

TEST(LogFormat, PrintfStylePlaceholders) {
  EXPECT_EQ(format_message("Bootstrapped %s=%s in %s", {"KESTO_PERSIST_DIR", "/h/data", "/h/.env"}),
            "Bootstrapped KESTO_PERSIST_DIR=/h/data in /h/.env");
  EXPECT_EQ(format_message("value %r, n=%d, %.2f%%", {"it's", 3, 0.5}), "value \"it's\", n=3, 0.50%");
  EXPECT_EQ(format_message("%s and %s", {Value(), Value(true)}), "None and True");
  EXPECT_EQ(format_message("%s", {1.0}), "1.0");
  // Missing arguments leave the placeholder; extra ones are appended rather than lost.
  EXPECT_EQ(format_message("a %s b %s", {"x"}), "a x b %s");
  EXPECT_EQ(format_message("plain", {"extra"}), "plain extra");
}

TEST(LogThrottle, LetsOneLineThroughPerIntervalAndCountsTheRest) {
  LogThrottle throttle(std::chrono::milliseconds(500));
  EXPECT_EQ(throttle.admit(), std::optional<std::size_t>(0));
  EXPECT_EQ(throttle.admit(), std::nullopt);
  EXPECT_EQ(throttle.admit(), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(throttle.admit(), std::optional<std::size_t>(2));
  EXPECT_EQ(throttle.admit(), std::nullopt);
}

TEST(LogCapture, KeepsRecordsWithLoggerAndLevel) {
  LogCapture capture;
  get_logger("kesto.factory").warning("Graph store unavailable \u2014 %s", "disabled");
  get_logger("kesto").debug("quiet %d", 1);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "kesto.factory");
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].message, "Graph store unavailable \u2014 disabled");
  EXPECT_EQ(capture.from("kesto").size(), 1u);
  EXPECT_TRUE(capture.contains("quiet 1"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogCapture, LevelNames) {
  EXPECT_STREQ(level_name(LogLevel::warning), "WARNING");
  EXPECT_STREQ(level_name(LogLevel::critical), "CRITICAL");
}

}  // namespace
}  // namespace kesto

namespace kesto {
namespace {

TEST(ConfigureLogging, ProgramLayoutsOnStandardError) {
  struct Case {
    LogFormat format;
    const char* pattern;
  };
  const Case cases[] = {
      {LogFormat::bare, "^hello 1\n$"},
      {LogFormat::level_message, "^INFO hello 1\n$"},
      {LogFormat::level_name, "^INFO kesto.eval: hello 1\n$"},
      {LogFormat::timestamped,
       "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} INFO kesto.eval: hello 1\n$"},
  };
  for (const auto& c : cases) {
    configure_logging(c.format, LogLevel::info);
    ::testing::internal::CaptureStderr();
    get_logger("kesto.eval").info("hello %d", 1);
    get_logger("kesto.eval").debug("dropped below the threshold");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(::testing::internal::RE::PartialMatch(err, ::testing::internal::RE(c.pattern))) << err;
  }
  configure_logging(LogFormat::bare, LogLevel::warning);
}

}  // namespace
}  // namespace kesto

namespace kesto {
namespace {
namespace whole_number_tests {

// %d of a floating-point argument writes it truncated toward zero as a plain whole number,
// also when it lies beyond the 64-bit integer range.
TEST(LogFormatWholeNumbers, FloatsUnderPercentD) {
  struct Case {
    double value;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{{2.9, "2"},
                                         {-2.9, "-2"},
                                         {0.0, "0"},
                                         {9007199254740992.0, "9007199254740992"},
                                         {1e20, "100000000000000000000"},
                                         {-1e20, "-100000000000000000000"},
                                         {18446744073709551616.0, "18446744073709551616"}}) {
    EXPECT_EQ(format_message("estimated %d nodes", {LogArg(c.value)}),
              std::string("estimated ") + c.expected + " nodes")
        << c.expected;
  }
}

}  // namespace whole_number_tests
}  // namespace
}  // namespace kesto
