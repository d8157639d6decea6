#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto/core/log.hpp"

namespace kesto {
namespace {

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

}  // namespace
}  // namespace kesto
