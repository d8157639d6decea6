#include "kesto/embedders/fastembed_embedder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kesto/core/errors.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

const std::filesystem::path kModels = std::filesystem::path(KESTO_TEST_FIXTURES) / "models";

// A runtime stand-in that records every call.
struct Calls {
  std::atomic<int> loads{0};
  std::vector<std::vector<std::string>> texts;
  std::vector<std::optional<std::size_t>> batch_sizes;
};

class FakeModel : public embedders::EmbeddingModel {
 public:
  FakeModel(Calls& calls, std::size_t width, bool yields) : calls_(calls), width_(width), yields_(yields) {}
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                        std::optional<std::size_t> batch_size) const override {
    calls_.texts.push_back(texts);
    calls_.batch_sizes.push_back(batch_size);
    std::vector<std::vector<float>> out;
    if (!yields_) return out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.emplace_back(width_, static_cast<float>(texts[i].size()));
    return out;
  }

 private:
  Calls& calls_;
  std::size_t width_;
  bool yields_;
};

embedders::EmbeddingModelFactory fake(Calls& calls, std::size_t width = 4, bool yields = true) {
  return [&calls, width, yields](const std::string&) {
    ++calls.loads;
    return std::make_shared<FakeModel>(calls, width, yields);
  };
}

TEST(FastEmbedEmbedder, KeepsNameAndRaisesBatchSizeWithoutLoading) {
  struct Case {
    std::int64_t given;
    std::size_t kept;
  };
  for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{64, 64}, Case{7, 7}}) {
    Calls calls;
    embedders::FastEmbedEmbedder embedder("Some/Model Name ", {.batch_size = c.given}, fake(calls));
    EXPECT_EQ(embedder.batch_size(), c.kept) << c.given;
    EXPECT_EQ(embedder.model_name(), "Some/Model Name ");
    EXPECT_EQ(calls.loads, 0);
  }
  embedders::FastEmbedEmbedder defaults;
  EXPECT_EQ(defaults.model_name(), "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2");
  EXPECT_EQ(defaults.batch_size(), 64u);
}

TEST(FastEmbedEmbedder, DimensionEmbedsTheProbeOnceWithoutBatchSize) {
  Calls calls;
  embedders::FastEmbedEmbedder embedder("m", {}, fake(calls, 7));
  EXPECT_EQ(embedder.dimension(), 7u);
  EXPECT_EQ(embedder.dimension(), 7u);
  ASSERT_EQ(calls.texts.size(), 1u);
  EXPECT_EQ(calls.texts[0], std::vector<std::string>{"probe"});
  EXPECT_FALSE(calls.batch_sizes[0].has_value());
  EXPECT_EQ(calls.loads, 1);
}

TEST(FastEmbedEmbedder, EmbedHandsTextsAndBatchSizeToTheModel) {
  Calls calls;
  embedders::FastEmbedEmbedder embedder("m", {.batch_size = 2}, fake(calls, 5));
  const std::vector<std::string> texts{"a", "bb", "ccc", "dddd", "eeeee"};
  const auto vectors = embedder.embed(texts);
  ASSERT_EQ(vectors.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(vectors[i].size(), embedder.dimension());
    EXPECT_EQ(vectors[i][0], static_cast<float>(i + 1));  // input order kept
  }
  EXPECT_EQ(calls.texts[0], texts);
  EXPECT_EQ(calls.batch_sizes[0], std::optional<std::size_t>(2));
  EXPECT_EQ(calls.loads, 1);
}

TEST(FastEmbedEmbedder, EmptyInputStillReachesTheModel) {
  Calls calls;
  embedders::FastEmbedEmbedder embedder("m", {}, fake(calls));
  EXPECT_TRUE(embedder.embed({}).empty());
  ASSERT_EQ(calls.texts.size(), 1u);
  EXPECT_TRUE(calls.texts[0].empty());
}

TEST(FastEmbedEmbedder, NoProbeVectorFailsAndHoldsNoWidth) {
  Calls calls;
  embedders::FastEmbedEmbedder embedder("m", {}, fake(calls, 4, false));
  EXPECT_THROW(embedder.dimension(), RuntimeError);
  EXPECT_THROW(embedder.dimension(), RuntimeError);
  EXPECT_EQ(calls.texts.size(), 2u);  // tried again: nothing was held
  EXPECT_EQ(calls.loads, 1);
}

TEST(FastEmbedEmbedder, LoadFailureReachesTheCallerAndIsRetried) {
  int attempts = 0;
  Calls calls;
  embedders::FastEmbedEmbedder embedder(
      "flaky/model", {}, [&](const std::string& name) -> std::shared_ptr<const embedders::EmbeddingModel> {
        if (++attempts == 1) throw RuntimeError("cannot fetch " + name);
        return std::make_shared<FakeModel>(calls, 3, true);
      });
  try {
    embedder.embed({"x"});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "cannot fetch flaky/model");
  }
  EXPECT_EQ(embedder.embed({"x"}).size(), 1u);
  EXPECT_EQ(attempts, 2);
}

TEST(FastEmbedEmbedder, ConcurrentFirstUseLoadsOnce) {
  Calls calls;
  embedders::FastEmbedEmbedder embedder("m", {}, fake(calls, 3));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { embedder.dimension(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.loads, 1);
  EXPECT_EQ(embedder.dimension(), 3u);
}

TEST(FastEmbedEmbedder, UnknownNameIsCreatedAndFailsAtFirstEmbed) {
  testing::TempDir home;
  testing::ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  embedders::FastEmbedEmbedder embedder("nobody/not-a-model");
  EXPECT_EQ(embedder.model_name(), "nobody/not-a-model");
  EXPECT_THROW(embedder.embed({"text"}), RuntimeError);
}

// The main job on a machine without network: a local model folder as the model name.
TEST(FastEmbedEmbedder, LocalModelFolderRunsWithoutNetwork) {
  testing::TempDir home;
  testing::ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  embedders::FastEmbedEmbedder embedder((kModels / "tiny-bert").string(), {.batch_size = 2});
  EXPECT_EQ(embedder.dimension(), 32u);
  const auto vectors = embedder.embed({"first text", "second text", "third, longer text"});
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    ASSERT_EQ(v.size(), 32u);
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  EXPECT_NE(vectors[0], vectors[1]);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "models"));
}

}  // namespace
}  // namespace kesto
