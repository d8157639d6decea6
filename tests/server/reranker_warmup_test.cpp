// The server loads a rerank model ahead of its first query: the first system its state builds
// for a model starts loading that model's cross-encoder in the background, and the state waits
// for the loads it started when it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kesto/core/log.hpp"
#include "kesto/server/state.hpp"
#include "support/test_support.hpp"
#include "support/unusable_reranker.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;

class RerankerWarmup : public testing::IsolatedHomeTest {
 protected:
  stdfs::path store = work.path() / "store";
  // A folder without model files: loading it fails at once, without any network, and the
  // failure is what the warm-up reports.
  testing::TempDir unusable_model;

  Settings settings() { return testing::unusable_reranker_settings(store, unusable_model.path()); }

  static std::vector<LogRecord> warmup_failures(const LogCapture& capture) {
    std::vector<LogRecord> found;
    for (const auto& record : capture.from("kesto.factory"))
      if (record.message.rfind("reranker warm-up failed for ", 0) == 0) found.push_back(record);
    return found;
  }

  // The warm-up failures once at least `count` were logged, or what there is after a minute.
  static std::vector<LogRecord> await_failures(const LogCapture& capture, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (warmup_failures(capture).size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return warmup_failures(capture);
  }
};

TEST_F(RerankerWarmup, TheServersFirstSystemOfAModelStartsLoadingItsCrossEncoder) {
  LogCapture capture(LogLevel::warning);
  ServerState state;
  system::KestoSystem system = state.build(settings());
  ASSERT_NE(system::default_pipeline(system.specs)->reranker(), nullptr);

  std::vector<LogRecord> failures = await_failures(capture, 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, LogLevel::warning);
  const std::string model = unusable_model.path().string();
  EXPECT_EQ(
      failures[0].message.rfind("reranker warm-up failed for " + model + " \u2014 Model folder '" + model + "'", 0), 0u)
      << failures[0].message;
  EXPECT_FALSE(stdfs::exists(store)) << "a reader's build creates nothing";
}

TEST_F(RerankerWarmup, OneWarmUpPerModelAndAnotherModelGetsItsOwn) {
  LogCapture capture(LogLevel::warning);
  ServerState state;
  system::KestoSystem first = state.build(settings());
  ASSERT_EQ(await_failures(capture, 1).size(), 1u);
  system::KestoSystem again = state.build(settings());
  EXPECT_EQ(system::default_pipeline(again.specs)->reranker(), system::default_pipeline(first.specs)->reranker());

  testing::TempDir other_model;
  Settings other = settings();
  other.rerank_model = other_model.path().string();
  system::KestoSystem second = state.build(other);
  std::vector<LogRecord> failures = await_failures(capture, 2);
  ASSERT_EQ(failures.size(), 2u) << "the same model is not warmed twice; another model is";
  EXPECT_NE(failures[1].message.find(other_model.path().string()), std::string::npos) << failures[1].message;
}

// The load is joined when its state ends: its outcome is logged by then, without any wait, and
// no thread of it outlives the state.
TEST_F(RerankerWarmup, AStateWaitsForTheLoadsItStartedWhenItEnds) {
  LogCapture capture(LogLevel::warning);
  {
    ServerState state;
    system::KestoSystem system = state.build(settings());
    ASSERT_NE(system::default_pipeline(system.specs)->reranker(), nullptr);
  }
  EXPECT_EQ(warmup_failures(capture).size(), 1u);
}

// A builder given to the state is used as it is: it starts no warm-up of its own.
TEST_F(RerankerWarmup, AStateWithItsOwnBuilderStartsNoWarmUp) {
  LogCapture capture(LogLevel::warning);
  {
    ServerState state([](const Settings& s) { return system::build_system(s, {.graph_read_only = true}); });
    system::KestoSystem system = state.build(settings());
    ASSERT_NE(system::default_pipeline(system.specs)->reranker(), nullptr);
  }
  EXPECT_TRUE(warmup_failures(capture).empty());
}

}  // namespace
}  // namespace kesto::server
