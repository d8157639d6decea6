// System assembly hands out the process's reranker of a model without loading it: a program
// that never reranks (the ingest) has no load running in the background and can end at once.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kesto/core/log.hpp"
#include "kesto/system/factory.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;

class FactoryReranker : public testing::IsolatedHomeTest {
 protected:
  stdfs::path store = work.path() / "store";
  // A folder without model files: loading it would fail at once and say so.
  testing::TempDir unusable_model;

  Settings settings() {
    std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                      {"project", "atlas"},
                                                      {"embed_model", KESTO_TEST_FIXTURES "/models/tiny-bert"},
                                                      {"code_embed_model", ""},
                                                      {"rerank_enabled", true},
                                                      {"rerank_model", unusable_model.path().string()},
                                                      {"query_expansion_enabled", false}};
    return Settings::build(SettingsSources{values, std::vector<stdfs::path>{}});
  }
};

TEST_F(FactoryReranker, AssemblyLoadsNoCrossEncoder) {
  LogCapture capture(LogLevel::debug);
  system::KestoSystem writer = system::build_system(settings(), system::BuildOptions{nullptr, true, false});
  system::KestoSystem reader = system::build_system(settings());
  ASSERT_NE(system::default_pipeline(writer.specs)->reranker(), nullptr);
  EXPECT_EQ(system::default_pipeline(reader.bugs)->reranker(), system::default_pipeline(writer.specs)->reranker());
  // A load started by the builds would have failed and logged within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& record : capture.records())
    EXPECT_EQ(record.message.find(unusable_model.path().string()), std::string::npos) << record.message;

  // The model is loaded, and its failure reported, by the first use only.
  std::shared_ptr<rerankers::FastEmbedReranker> reranker = system::build_reranker(settings());
  EXPECT_EQ(std::static_pointer_cast<Reranker>(reranker), system::default_pipeline(writer.specs)->reranker());
  EXPECT_NE(testing::message_of([&] { reranker->model(); }).find("must hold model.onnx"), std::string::npos);
}

}  // namespace
}  // namespace kesto
