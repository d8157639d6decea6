// The cross-encoder reranker fetching its model through the hub client, from a local server
// speaking the hub's file-download protocol.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedders/fake_hub.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/rerankers/fastembed_reranker.hpp"
#include "support/test_support.hpp"

namespace kesto::rerankers {
namespace {

using embedders::FakeHub;
using embedders::kModels;

TEST(ModelHub, RerankerFetchesItsModelOnFirstRerankAndRetriesAfterAFailure) {
  FakeHub hub;
  testing::TempDir home;
  testing::ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  testing::ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
  const std::string name = "jinaai/jina-reranker-v2-base-multilingual";
  hub.add(name, "onnx/model.onnx", {testing::read_file(kModels / "tiny-reranker" / "model.onnx"), true, ""});
  hub.add(name, "tokenizer.json", {testing::read_file(kModels / "tiny-reranker" / "tokenizer.json"), false, ""});
  hub.set_missing(true);
  FastEmbedReranker reranker;
  EXPECT_TRUE(hub.requests().empty());  // nothing fetched at construction
  const std::vector<Hit> hits{Hit("a::chunk-0000", "a", "first text", 0.1), Hit("b::chunk-0000", "b", "second", 0.2)};
  // The failed fetch fails no query: the hits come back as they were retrieved.
  const auto unranked = reranker.rerank("question", hits, 2);
  EXPECT_FALSE(hub.requests().empty());
  ASSERT_EQ(unranked.size(), 2u);
  EXPECT_EQ(unranked[0].chunk_id(), "a::chunk-0000");
  try {
    reranker.model();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("'" + name + "'"), std::string::npos) << e.what();
  }
  hub.set_missing(false);
  reranker.model();
  const auto out = reranker.rerank("question", hits, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_GE(out[0].score(), out[1].score());
}

}  // namespace
}  // namespace kesto::rerankers
