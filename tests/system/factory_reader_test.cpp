// What a reader's build leaves on disk: nothing. Collections and the graph that do not exist
// read as empty, and are found once a writer created them.

#include <gtest/gtest.h>

#include "kesto/graph/sqlite_store.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/system/factory.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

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

}  // namespace
}  // namespace kesto
