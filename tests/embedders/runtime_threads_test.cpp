// How many threads each model session runs on: the machine's cores up to a cap, or the
// number an operator set in KESTO_ONNX_THREADS.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "kesto/embedders/onnx_runtime.hpp"
#include "support/test_support.hpp"

namespace kesto::embedders {
namespace {

TEST(RuntimeThreads, FollowTheSettingOrTheMachine) {
  const std::size_t machine = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  struct Case {
    std::optional<std::string> set;
    std::size_t threads;
  };
  const Case cases[] = {
      {std::nullopt, machine}, {"", machine},   {"3", 3},          {" 2 ", 2},       {"1", 1},
      {"0", machine},          {"-4", machine}, {"four", machine}, {"2.5", machine}, {"100000", 256},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv threads("KESTO_ONNX_THREADS", c.set);
    EXPECT_EQ(runtime_threads(), c.threads) << c.set.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kesto::embedders
