#include "kesto/rerankers/fastembed_reranker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kesto/core/errors.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

const std::filesystem::path kModels = std::filesystem::path(KESTO_TEST_FIXTURES) / "models";

// Scores each text by a fixed table; counts loads and calls.
struct Scorer {
  std::map<std::string, double> scores;
  std::atomic<int> loads{0};
  std::atomic<int> calls{0};
  bool short_by_one = false;
};

class FakeCrossEncoder : public embedders::CrossEncoderModel {
 public:
  explicit FakeCrossEncoder(Scorer& s) : s_(s) {}
  std::vector<double> score(const std::string&, const std::vector<std::string>& texts) const override {
    ++s_.calls;
    std::vector<double> out;
    for (const auto& t : texts) out.push_back(s_.scores.at(t));
    if (s_.short_by_one) out.pop_back();
    return out;
  }

 private:
  Scorer& s_;
};

rerankers::CrossEncoderFactory fake(Scorer& s) {
  return [&s](const std::string&) {
    ++s.loads;
    return std::make_shared<FakeCrossEncoder>(s);
  };
}

Hit hit(const std::string& id, const std::string& text, double score = 0.5) {
  Metadata m;
  m["chunk_index"] = 0;
  return Hit(id + "::chunk-0000", id, text, score, m);
}

std::vector<std::string> ids(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.doc_id());
  return out;
}

TEST(FastEmbedReranker, OrdersByScoreAndKeepsK) {
  Scorer s;
  s.scores = {{"a", 0.2}, {"b", 0.9}, {"c", 0.5}, {"d", -1.5}};
  rerankers::FastEmbedReranker reranker("m", fake(s));
  const std::vector<Hit> hits{hit("A", "a"), hit("B", "b"), hit("C", "c"), hit("D", "d")};
  struct Case {
    int k;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{2, {"B", "C"}}, Case{10, {"B", "C", "A", "D"}}, Case{0, {}}, Case{-1, {}}}) {
    const auto out = reranker.rerank("q", hits, c.k);
    EXPECT_EQ(ids(out), c.want) << c.k;
  }
  const auto all = reranker.rerank("q", hits, 4);
  EXPECT_DOUBLE_EQ(all[0].score(), 0.9);
  EXPECT_DOUBLE_EQ(all[3].score(), -1.5);  // negative scores unchanged
  EXPECT_EQ(all[0].chunk_id(), "B::chunk-0000");
  EXPECT_EQ(all[0].text(), "b");
  EXPECT_EQ(all[0].metadata(), hits[1].metadata());
  EXPECT_DOUBLE_EQ(hits[1].score(), 0.5);  // the inputs keep their scores
  EXPECT_EQ(s.loads, 1);
  EXPECT_EQ(s.calls, 5);  // k = 0 still scores
}

TEST(FastEmbedReranker, EqualScoresKeepIncomingOrder) {
  Scorer s;
  s.scores = {{"x", 1.0}, {"y", 1.0}, {"z", 2.0}};
  rerankers::FastEmbedReranker reranker("m", fake(s));
  EXPECT_EQ(ids(reranker.rerank("q", {hit("X", "x"), hit("Y", "y"), hit("Z", "z")}, 3)),
            (std::vector<std::string>{"Z", "X", "Y"}));
  EXPECT_EQ(ids(reranker.rerank("q", {hit("Y", "y"), hit("X", "x")}, 3)), (std::vector<std::string>{"Y", "X"}));
}

TEST(FastEmbedReranker, NoHitsNeverTouchTheModel) {
  Scorer s;
  rerankers::FastEmbedReranker reranker("m", fake(s));
  for (int k : {0, 3, 100}) EXPECT_TRUE(reranker.rerank("q", {}, k).empty());
  EXPECT_EQ(s.loads, 0);
}

TEST(FastEmbedReranker, WrongNumberOfScoresIsAValueError) {
  Scorer s;
  s.scores = {{"a", 1.0}, {"b", 2.0}};
  s.short_by_one = true;
  rerankers::FastEmbedReranker reranker("m", fake(s));
  EXPECT_THROW(reranker.rerank("q", {hit("A", "a"), hit("B", "b")}, 2), ValueError);
}

TEST(FastEmbedReranker, FailedBuildIsRetriedAndConcurrentBuildsHappenOnce) {
  std::atomic<int> attempts{0};
  Scorer s;
  s.scores = {{"a", 1.0}};
  rerankers::FastEmbedReranker reranker(
      "bad/name", [&](const std::string& name) -> std::shared_ptr<const embedders::CrossEncoderModel> {
        if (++attempts == 1) throw RuntimeError("no model " + name);
        return std::make_shared<FakeCrossEncoder>(s);
      });
  EXPECT_EQ(reranker.model_name(), "bad/name");
  EXPECT_THROW(reranker.model(), RuntimeError);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { reranker.model(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(reranker.rerank("q", {hit("A", "a")}, 1).size(), 1u);
}

// The fixture cross-encoder, loaded from its folder, scores like its direct runs and ranks.
TEST(FastEmbedReranker, LocalCrossEncoderFolder) {
  testing::TempDir home;
  testing::ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  rerankers::FastEmbedReranker reranker((kModels / "tiny-reranker").string());
  const std::vector<Hit> hits{hit("A", "The reranker orders the chunks by relevance."), hit("B", "Das ist ein Test."),
                              hit("C", "東京は日本の首都です。"), hit("D", "")};
  const auto out = reranker.rerank("What does the reranker do?", hits, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_GE(out[0].score(), out[1].score());
  EXPECT_GE(out[1].score(), out[2].score());
  // The same text alone gets the same score as in the batch.
  for (const auto& h : out) {
    const auto single =
        reranker.rerank("What does the reranker do?", {hits[static_cast<std::size_t>(h.doc_id()[0] - 'A')]}, 1);
    EXPECT_NEAR(single[0].score(), h.score(), 1e-5);
  }
}

TEST(FastEmbedReranker, DefaultName) {
  EXPECT_EQ(rerankers::FastEmbedReranker().model_name(), "jinaai/jina-reranker-v2-base-multilingual");
}

}  // namespace
}  // namespace kesto
