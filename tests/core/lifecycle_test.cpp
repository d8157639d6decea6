#include <gtest/gtest.h>

#include "kesto/core/errors.hpp"
#include "kesto/core/lifecycle.hpp"
#include "kesto/core/log.hpp"

namespace kesto::lifecycle {
namespace {

TEST(Lifecycle, NormalizeFoldsAndWarnsOnUnknown) {
  struct Case {
    Value raw;
    std::string expected;
    bool warns;
  };
  std::vector<Case> cases{{Value(), "", false},
                          {Value(""), "", false},
                          {Value("   "), "", false},
                          {Value("  In_Progress "), "in-progress", false},
                          {Value("AS_IS"), "as-is", false},
                          {Value("implemented"), "implemented", false},
                          {Value("Done"), "done", true},
                          {Value(true), "true", true},
                          {Value(3), "3", true}};
  for (const auto& c : cases) {
    LogCapture capture;
    EXPECT_EQ(normalize(c.raw), c.expected) << c.raw.dump();
    EXPECT_EQ(capture.from("kesto.lifecycle").size(), c.warns ? 1u : 0u) << c.raw.dump();
  }
}

TEST(Lifecycle, WarningQuotesTheFoldedValue) {
  LogCapture capture;
  normalize(Value("Done"));
  auto records = capture.from("kesto.lifecycle");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].message,
            "Non-canonical lifecycle value 'done'; accepted: proposed, in-progress, implemented, superseded, as-is. "
            "Storing as-is; this value won't match strict filters.");
}

TEST(Lifecycle, StrictChecks) {
  EXPECT_TRUE(is_canonical("as-is"));
  EXPECT_FALSE(is_canonical("As-Is"));
  EXPECT_FALSE(is_canonical("as_is"));
  EXPECT_FALSE(is_canonical(" as-is"));
  EXPECT_EQ(assert_canonical("implemented"), "implemented");
  EXPECT_THROW(assert_canonical("Implemented"), ValueError);
  EXPECT_THROW(assert_canonical("in_progress"), ValueError);
  try {
    assert_canonical("done");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(
        e.what(),
        "Invalid lifecycle filter 'done': must be one of proposed, in-progress, implemented, superseded, as-is.");
  }
}

}  // namespace
}  // namespace kesto::lifecycle
