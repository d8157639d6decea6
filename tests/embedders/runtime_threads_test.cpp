// How many threads each model session runs on: the machine's cores up to a cap, or the
// number an operator set in KESTO_ONNX_THREADS.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesto/embedders/onnx_runtime.hpp"
#include "kesto/embedders/text_models.hpp"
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

// The thread count changes how fast a model runs, not what it yields: the runtime may sum in
// another order, which moves only the last bits of a float.
TEST(RuntimeThreads, VectorsAndScoresDoNotDependOnTheThreadCount) {
  const std::filesystem::path models = std::filesystem::path(KESTO_TEST_FIXTURES) / "models";
  const std::vector<std::string> texts{"Der nächtliche Export rundet jede Rechnungszeile.",
                                       "BUG-2291: rounding drift in the nightly CSV export", "ADR-007"};
  auto run = [&](const std::string& threads) {
    testing::ScopedEnv set("KESTO_ONNX_THREADS", threads);
    // Each load opens a new session: nothing else holds these models.
    auto embedder = load_embedding_model((models / "tiny-bert").string());
    auto cross_encoder = load_cross_encoder((models / "tiny-reranker").string());
    return std::make_pair(embedder->embed(texts, std::nullopt),
                          cross_encoder->score("How are invoice lines rounded?", texts));
  };
  const auto one = run("1");
  const auto four = run("4");
  ASSERT_EQ(one.first.size(), four.first.size());
  for (std::size_t t = 0; t < one.first.size(); ++t) {
    ASSERT_EQ(one.first[t].size(), four.first[t].size());
    for (std::size_t i = 0; i < one.first[t].size(); ++i) EXPECT_NEAR(one.first[t][i], four.first[t][i], 1e-5f);
  }
  ASSERT_EQ(one.second.size(), four.second.size());
  for (std::size_t t = 0; t < one.second.size(); ++t) EXPECT_NEAR(one.second[t], four.second[t], 1e-5);
}

}  // namespace
}  // namespace kesto::embedders
