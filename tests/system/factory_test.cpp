#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include "kesto/core/env.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/embedders/embed_meta.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/pipelines/llamaindex_pipeline.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/system/factory.hpp"
#include "support/test_support.hpp"
#include "support/unusable_reranker.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::IsolatedHomeTest;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

const std::string kTinyEmbedder = std::string(KESTO_TEST_FIXTURES) + "/models/tiny-bert";
const std::string kTinyReranker = std::string(KESTO_TEST_FIXTURES) + "/models/tiny-reranker";

class FactoryTest : public IsolatedHomeTest {
 protected:
  stdfs::path store = work.path() / "store";

  Settings settings(std::vector<std::pair<std::string, Value>> extra = {}) {
    // The first value given for a field counts, so the test's own values go first.
    std::vector<std::pair<std::string, Value>> values = extra;
    values.insert(values.end(), {{"persist_dir", store.string()},
                                 {"embed_model", kTinyEmbedder},
                                 {"code_embed_model", ""},
                                 {"rerank_enabled", false},
                                 {"query_expansion_enabled", false}});
    return Settings::build(SettingsSources{values, std::vector<stdfs::path>{}});
  }

  static std::string table_of(const std::shared_ptr<RagPipeline>& p) {
    return dynamic_cast<stores::LanceStore&>(system::default_pipeline(p)->store()).table_name();
  }
};

TEST_F(FactoryTest, EphemeralIds) {
  EXPECT_EQ(system::ephemeral_id("demo-project"), "971");
  EXPECT_EQ(system::ephemeral_id("demo-project"), system::ephemeral_id("demo-project"));
  EXPECT_EQ(system::ephemeral_id("x").size(), 3u);
}

TEST_F(FactoryTest, WriterRegistersAndReaderUsesAnEphemeralId) {
  LogCapture capture;
  system::KestoSystem reader = system::build_system(settings());
  EXPECT_EQ(reader.project_id, "971");
  EXPECT_TRUE(capture.contains(
      "Project 'demo-project' not registered yet. Using ephemeral id=971 for read-only access. Run `kesto-ingest "
      "specs --path <folder> --project demo-project --env dev` to register."));
  EXPECT_FALSE(stdfs::exists(store / "projects.json"));

  system::KestoSystem writer = system::build_system(settings({{"project", "alpha"}, {"environment", "prd"}}),
                                                    system::BuildOptions{nullptr, true, false});
  EXPECT_EQ(writer.project_id, "001");
  EXPECT_EQ(writer.effective_prefix(), "001_prd");
  EXPECT_TRUE(capture.contains("Registered project 'alpha' as id=001 (env=prd)"));
  system::ProjectRegistry registry = system::open_registry(store);
  EXPECT_EQ(registry.get("alpha")->environments, std::vector<std::string>{"prd"});
  EXPECT_EQ(table_of(writer.specs), "001_prd_specs_chunks");
  EXPECT_EQ(table_of(writer.bugs), "001_prd_bug_memory_chunks");
  EXPECT_EQ(table_of(writer.devops), "001_prd_devops_chunks");
  EXPECT_EQ(table_of(writer.code), "001_prd_code_chunks");

  // Registered now: a reader finds it, and a new environment is not recorded.
  system::KestoSystem again = system::build_system(settings({{"project", "alpha"}, {"environment", "dev"}}));
  EXPECT_EQ(again.project_id, "001");
  EXPECT_EQ(system::open_registry(store).get("alpha")->environments, std::vector<std::string>{"prd"});
}

TEST_F(FactoryTest, EphemeralIdNeverNamesARegisteredProject) {
  system::ProjectRegistry registry(store);
  // Fill ids up to 971 so that a registered project holds the ephemeral id of demo-project.
  Value projects = Value::object();
  projects["other"] = Value{{"id", "971"}};
  json::write_state_file(store / "projects.json", Value{{"version", 1}, {"projects", projects}});
  LogCapture capture;
  system::KestoSystem reader = system::build_system(settings());
  EXPECT_NE(reader.project_id, "971");
  EXPECT_EQ(reader.project_id, "972");
  EXPECT_TRUE(capture.contains("belongs to a registered project"));
}

TEST_F(FactoryTest, ModelRecordRefusesAMismatch) {
  system::KestoSystem writer =
      system::build_system(settings({{"project", "alpha"}}), system::BuildOptions{nullptr, true, false});
  EXPECT_TRUE(embedders::embed_meta::load(store).empty()) << "a model is recorded only once its vectors are written";
  writer.specs->ingest(documents_from({Document("US-1042", "As a shopper I retry a payment.", Metadata{})}));
  Value recorded = embedders::embed_meta::load(store);
  EXPECT_EQ(recorded["001_dev_specs"], kTinyEmbedder);
  EXPECT_FALSE(recorded.contains("001_dev_code"));
  std::string message = message_of([&] {
    system::build_system(
        settings({{"project", "alpha"}, {"embed_model", std::string(KESTO_TEST_FIXTURES) + "/models/tiny-bpe"}}));
  });
  EXPECT_NE(message.find("001_dev_specs"), std::string::npos) << message;
  EXPECT_THROW(system::build_system(settings(
                   {{"project", "alpha"}, {"embed_model", std::string(KESTO_TEST_FIXTURES) + "/models/tiny-bpe"}})),
               embedders::embed_meta::EmbedModelMismatchError);
}

TEST_F(FactoryTest, PipelinesShareTheRerankerAndOnlyProseGetsTheExpander) {
  system::KestoSystem system =
      system::build_system(settings({{"rerank_enabled", true}, {"rerank_model", kTinyReranker}}));
  ASSERT_NE(system::default_pipeline(system.specs)->reranker(), nullptr);
  EXPECT_EQ(system::default_pipeline(system.specs)->reranker(), system::default_pipeline(system.code)->reranker());
  system::KestoSystem second =
      system::build_system(settings({{"rerank_enabled", true}, {"rerank_model", kTinyReranker}}));
  // One per model for the process.
  EXPECT_EQ(system::default_pipeline(second.bugs)->reranker(), system::default_pipeline(system.specs)->reranker());
  EXPECT_EQ(system::build_reranker(settings()), nullptr);
  EXPECT_EQ(system::default_pipeline(system.code)->expander(), nullptr);
}

TEST_F(FactoryTest, ExpanderGate) {
  LogCapture capture;
  Settings on = settings({{"query_expansion_enabled", true}});
  auto store_ptr = system::build_store(
      on, [] { return std::size_t{4}; }, "001_dev_specs");
  EXPECT_EQ(system::build_prose_expander(on, store_ptr.get()), nullptr);
  EXPECT_TRUE(capture.contains("query_expansion: specs has 0 chunks < threshold 5000 \u2014 disabled"));
  Settings no_threshold = settings({{"query_expansion_enabled", true}, {"query_expansion_min_chunks", 0}});
  EXPECT_EQ(system::build_prose_expander(no_threshold, store_ptr.get()), nullptr);
  EXPECT_TRUE(capture.contains("query_expansion: enabled but KESTO_QUERY_EXPANSION_LOCAL_PATH is not set"));
  Settings with_model = settings({{"query_expansion_enabled", true},
                                  {"query_expansion_min_chunks", 0},
                                  {"query_expansion_local_path", work.path().string()}});
  auto expander = system::build_prose_expander(with_model, store_ptr.get());
  ASSERT_NE(expander, nullptr);
  EXPECT_TRUE(capture.contains("query_expansion: active \u2014 local/opus-mt-mul-en"));
  // The row count decides at the threshold.
  auto* lance = dynamic_cast<stores::LanceStore*>(store_ptr.get());
  std::vector<Chunk> chunks{Chunk("a::chunk-0000", "a", "x"), Chunk("b::chunk-0000", "b", "y")};
  lance->upsert(chunks, {Vector{1, 0, 0, 0}, Vector{0, 1, 0, 0}});
  Settings two = settings({{"query_expansion_enabled", true},
                           {"query_expansion_min_chunks", 2},
                           {"query_expansion_local_path", work.path().string()}});
  EXPECT_NE(system::build_prose_expander(two, store_ptr.get()), nullptr);
  Settings three = settings({{"query_expansion_enabled", true},
                             {"query_expansion_min_chunks", 3},
                             {"query_expansion_local_path", work.path().string()}});
  EXPECT_EQ(system::build_prose_expander(three, store_ptr.get()), nullptr);
}

TEST_F(FactoryTest, GraphStoreAndLegacyLayout) {
  Settings s = settings();
  EXPECT_EQ(system::graph_dir_for(s, "001"), store / "graph/001");
  EXPECT_EQ(system::graph_dir_for(settings({{"graph_dir", "/g"}}), "001"), stdfs::path("/g/001"));
  EXPECT_EQ(system::build_graph_store(settings({{"graph_enabled", false}}), "001", false), nullptr);
  write_file(store / "graph/graph.db", "");
  write_file(store / "graph/old.kz", "");
  LogCapture capture;
  auto graph = system::build_graph_store(s, "001", false);
  ASSERT_NE(graph, nullptr);
  EXPECT_TRUE(capture.contains("Found legacy graph files (*.kz) directly in " + (store / "graph").string() +
                               ". The graph is now namespaced per project (" + (store / "graph/001").string()));
  capture.clear();
  system::build_graph_store(s, "001", false);
  EXPECT_FALSE(capture.contains("legacy"));  // the project's folder exists now
}

TEST_F(FactoryTest, RefusedConfigurations) {
  EXPECT_EQ(message_of([&] {
              system::build_store(settings().with_values({{"store", Value("chroma")}}), {}, "c");
            }),
            "Unknown store: 'chroma'");
  // The alternative pipeline is built in, so choosing it is no longer refused.
  system::KestoSystem alternative = system::build_system(settings({{"pipeline", "llamaindex"}}));
  EXPECT_EQ(system::default_pipeline(alternative.specs), nullptr);
  EXPECT_NE(dynamic_cast<pipelines::LlamaIndexPipeline*>(alternative.code.get()), nullptr);
}

TEST(Truthy, Words) {
  for (const char* yes : {"1", "TRUE", " yes ", "On"}) EXPECT_TRUE(truthy(std::string(yes))) << yes;
  for (const char* no : {"", "2", "no", "tru"}) EXPECT_FALSE(truthy(std::string(no))) << no;
  EXPECT_FALSE(truthy(std::nullopt));
}

}  // namespace
}  // namespace kesto

// What a reader's build leaves on disk: nothing. Collections and the graph that do not exist
// read as empty, and are found once a writer created them.
namespace kesto {
namespace {
namespace reader_tests {

namespace stdfs = std::filesystem;

class FactoryReader : public testing::IsolatedHomeTest {
 protected:
  stdfs::path store = work.path() / "store";

  Settings settings() {
    std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                      {"project", "atlas"},
                                                      {"embed_model", KESTO_TEST_FIXTURES "/models/tiny-bert"},
                                                      {"code_embed_model", ""},
                                                      {"rerank_enabled", false},
                                                      {"query_expansion_enabled", false}};
    return Settings::build(SettingsSources{values, std::vector<stdfs::path>{}});
  }
};

TEST_F(FactoryReader, AReaderBuildCreatesNothingAndLaterFindsWhatAWriterCreated) {
  system::KestoSystem reader = system::build_system(settings(), system::BuildOptions{nullptr, false, true});
  EXPECT_TRUE(reader.specs->query("Zahlungswiederholung").hits().empty());
  EXPECT_TRUE(system::default_pipeline(reader.devops)->list().empty());
  ASSERT_NE(reader.graph, nullptr);
  EXPECT_TRUE(reader.graph->neighbors("ADR-007").empty());
  EXPECT_EQ(reader.graph->path("ADR-007", "ADR-007"), std::vector<GraphEdge>{});
  EXPECT_EQ(reader.graph->path("ADR-007", "BUG-2291"), std::nullopt);
  EXPECT_EQ(reader.graph->stats()["total_nodes"], 0);
  EXPECT_EQ(reader.graph->stats()["read_only"], true);
  EXPECT_THROW(reader.graph->upsert_nodes({GraphNode("ADR-007", "ADR", "Idempotency", Value::object())}),
               graph::GraphDbError);
  EXPECT_FALSE(stdfs::exists(store)) << "no store directory, table or graph database";

  // The same ids a writer would use (the project is registered by then in real use); here the
  // writer fills the reader's own collection and graph directly.
  stores::LanceStore(store, reader.project_id + "_dev_specs", 3)
      .upsert({Chunk("ADR-007::chunk-0000", "ADR-007", "x")}, {Vector{1, 0, 0}});
  {
    graph::SqliteGraphStore writer(system::graph_dir_for(reader.settings, reader.project_id));
    writer.upsert_nodes({GraphNode("ADR-007", "ADR", "Idempotency", Value::object())});
  }
  EXPECT_EQ(dynamic_cast<stores::LanceStore&>(system::default_pipeline(reader.specs)->store()).count_rows(), 1);
  EXPECT_EQ(reader.graph->stats()["total_nodes"], 1);
}

}  // namespace reader_tests
}  // namespace
}  // namespace kesto

// System assembly hands out the process's reranker of a model without loading it: a program
// that never reranks (the ingest) has no load running in the background and can end at once.
namespace kesto {
namespace {
namespace reranker_tests {

namespace stdfs = std::filesystem;

class FactoryReranker : public testing::IsolatedHomeTest {
 protected:
  stdfs::path store = work.path() / "store";
  // A folder without model files: loading it would fail at once and say so.
  testing::TempDir unusable_model;

  Settings settings() { return testing::unusable_reranker_settings(store, unusable_model.path()); }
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

}  // namespace reranker_tests
}  // namespace
}  // namespace kesto
