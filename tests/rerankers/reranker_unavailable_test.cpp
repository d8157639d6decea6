// A reranker whose model cannot be loaded never fails a query: it warns once and hands the
// hits back in the order they were retrieved.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/rerankers/fastembed_reranker.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace kesto::rerankers {
namespace {

std::vector<Hit> retrieved() {
  return {Hit("BUG-2291::chunk-0000", "BUG-2291", "Rounding drift in the nightly export.", 0.82),
          Hit("ADR-007::chunk-0001", "ADR-007", "Round half even for every invoice line.", 0.61),
          Hit("US-1042::chunk-0000", "US-1042", "Als Buchhalterin möchte ich den Export abgleichen.", 0.40)};
}

std::vector<LogRecord> warnings(const LogCapture& capture) {
  std::vector<LogRecord> found;
  for (const auto& r : capture.records())
    if (r.level == LogLevel::warning && r.logger.find("reranker") != std::string::npos) found.push_back(r);
  return found;
}

TEST(RerankerUnavailable, HitsComeBackUnrerankedWithOneWarning) {
  std::atomic<int> attempts{0};
  FastEmbedReranker reranker("cross-encoder/ms-marco-MiniLM-L-6-v2",
                             [&](const std::string& name) -> std::shared_ptr<const embedders::CrossEncoderModel> {
                               ++attempts;
                               throw RuntimeError("no model " + name);
                             });
  LogCapture capture(LogLevel::warning);
  const std::vector<Hit> hits = retrieved();
  for (int k : {2, 3, 10, 0}) {
    std::vector<Hit> out;
    ASSERT_NO_THROW(out = reranker.rerank("How are invoice lines rounded?", hits, k)) << k;
    ASSERT_EQ(out.size(), std::min<std::size_t>(hits.size(), static_cast<std::size_t>(k))) << k;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].chunk_id(), hits[i].chunk_id());
      EXPECT_DOUBLE_EQ(out[i].score(), hits[i].score()) << "the store's score stays";
    }
  }
  EXPECT_EQ(attempts, 1) << "a model that failed to load is not loaded again for every query";
  const auto said = warnings(capture);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].message.find("cross-encoder/ms-marco-MiniLM-L-6-v2"), std::string::npos) << said[0].message;
  EXPECT_NE(said[0].message.find("no model"), std::string::npos) << said[0].message;
}

TEST(RerankerUnavailable, AFailedWarmUpIsNotRepeatedByTheFirstQuery) {
  std::atomic<int> attempts{0};
  FastEmbedReranker reranker("cross-encoder/ms-marco-MiniLM-L-6-v2",
                             [&](const std::string&) -> std::shared_ptr<const embedders::CrossEncoderModel> {
                               ++attempts;
                               throw RuntimeError("the hub gave no answer within 10 s");
                             });
  LogCapture capture(LogLevel::warning);
  EXPECT_THROW(reranker.model(), RuntimeError);  // the warm-up
  const auto out = reranker.rerank("How are invoice lines rounded?", retrieved(), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].doc_id(), "BUG-2291");
  EXPECT_EQ(attempts, 1);
  const auto said = warnings(capture);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].message.find("no answer within 10 s"), std::string::npos) << said[0].message;
}

TEST(RerankerUnavailable, AnUnfetchableModelNamesItsSetting) {
  testing::TempDir home;
  testing::ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  FastEmbedReranker reranker("jinaai/jina-reranker-v2-base-multilingual");
  LogCapture capture(LogLevel::warning);
  std::vector<Hit> out;
  ASSERT_NO_THROW(out = reranker.rerank("How are invoice lines rounded?", retrieved(), 2));
  ASSERT_EQ(out.size(), 2u);
  const auto said = warnings(capture);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].message.find("chosen by KESTO_RERANK_MODEL"), std::string::npos) << said[0].message;
  EXPECT_NE(said[0].message.find("set KESTO_RERANK_MODEL to a local folder"), std::string::npos) << said[0].message;
}

}  // namespace
}  // namespace kesto::rerankers
