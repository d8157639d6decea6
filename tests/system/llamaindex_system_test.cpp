// The system assembled with KESTO_PIPELINE=llamaindex: four plain vector pipelines over tables
// named by the collections themselves, beside (never inside) the default pipeline's tables.

#include <gtest/gtest.h>

#include "kesto/core/errors.hpp"
#include "kesto/pipelines/llamaindex_pipeline.hpp"
#include "kesto/snapshots/zone_payload.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/factory.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;

class LlamaIndexSystem : public testing::IsolatedHomeTest {
 protected:
  stdfs::path store = work.path() / "deep" / "store";

  Settings settings(const std::string& code_model = "") {
    std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                      {"project", "field-app"},
                                                      {"embed_model", KESTO_TEST_FIXTURES "/models/tiny-bert"},
                                                      {"code_embed_model", code_model},
                                                      {"rerank_enabled", false},
                                                      {"query_expansion_enabled", false}};
    return Settings::build(SettingsSources{values, std::vector<stdfs::path>{}});
  }

  std::int64_t rows(const std::string& table) {
    stores::vectordb::Database db(store, stores::vectordb::OpenMode::existing);
    return db.has_table(table) ? db.open_table(table).count_rows() : -1;
  }
};

const std::string kStory =
    "As an operator I want the nightly CSV export so that finance can reconcile the day. See ADR-007.";
const std::string kDecision = "Jede Ausfuhr wird in UTF-8 geschrieben — Umlaute wie ä, ö und ü bleiben erhalten.";

TEST_F(LlamaIndexSystem, EveryAxisRunsThePlainVectorPipelineOverItsOwnTable) {
  ScopedEnv pipeline("KESTO_PIPELINE", "llamaindex");
  system::KestoSystem writer =
      system::build_system(settings("no-such-code-model"), system::BuildOptions{nullptr, true, false});
  ASSERT_EQ(writer.settings.pipeline, "llamaindex");
  EXPECT_TRUE(stdfs::is_directory(store));
  for (const auto* axis : {&writer.specs, &writer.bugs, &writer.devops, &writer.code}) {
    ASSERT_NE(dynamic_cast<pipelines::LlamaIndexPipeline*>(axis->get()), nullptr);
    EXPECT_EQ(system::default_pipeline(*axis), nullptr);
  }
  // The code axis embeds with the prose model: the code model named above does not exist.
  writer.code->ingest(documents_from({Document("src/export.py", "def export_invoices(rows): return rows", {})}));
  EXPECT_EQ(rows("001_dev_code"), 1);

  writer.specs->ingest(documents_from({Document("US-1042", kStory, Metadata{{"lifecycle", "implemented"}}),
                                       Document("ADR-007", kDecision, Metadata{{"lifecycle", "accepted"}})}));
  EXPECT_EQ(rows("001_dev_specs"), 2);
  auto hits = writer.specs->query(kDecision, SearchOptions{1}).hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc_id(), "ADR-007");
  EXPECT_EQ(hits[0].metadata()["lifecycle"], "accepted");

  // Ingesting the same document again replaces its chunks.
  writer.specs->ingest(documents_from({Document("US-1042", kStory, Metadata{{"lifecycle", "implemented"}})}));
  EXPECT_EQ(rows("001_dev_specs"), 2);

  // Listing is refused with the pipeline's own text.
  auto* listing = offers<SupportsListing>(writer.devops.get());
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(testing::message_of([&] { listing->list(); }),
            "Metadata-only listing is not supported by the LlamaIndex pipeline. Use the default pipeline "
            "(KESTO_PIPELINE=default) for list_devops / recent_devops MCP tools.");

  // Zone snapshots cover the default pipeline's tables only, so they refuse rather than back up
  // or clear a table this pipeline never reads.
  for (const char* zone : {"specs", "code"}) {
    EXPECT_THROW(snapshots::zone_vector_store(writer.settings, zone), NotImplementedError) << zone;
    EXPECT_THROW(snapshots::dump_vector(writer.settings, zone), NotImplementedError) << zone;
  }

  // A reader's build finds the writer's chunks; embeddings.json is neither read nor written.
  system::KestoSystem reader = system::build_system(settings());
  ASSERT_EQ(reader.specs->query(kStory, SearchOptions{1}).hits().size(), 1u);
  EXPECT_EQ(reader.specs->query(kStory, SearchOptions{1}).hits()[0].doc_id(), "US-1042");
  EXPECT_FALSE(stdfs::exists(store / "embeddings.json"));
}

TEST_F(LlamaIndexSystem, TheDefaultPipelineKeepsItsChunksApart) {
  {
    ScopedEnv pipeline("KESTO_PIPELINE", "llamaindex");
    system::KestoSystem alternative = system::build_system(settings(), system::BuildOptions{nullptr, true, false});
    alternative.specs->ingest(documents_from({Document("US-1042", kStory, {})}));
    alternative.bugs->ingest(documents_from({Document("BUG-2291", "Latin-1 exports garbled umlauts.", {})}));
  }
  system::KestoSystem plain = system::build_system(settings(), system::BuildOptions{nullptr, true, false});
  ASSERT_NE(system::default_pipeline(plain.specs), nullptr);
  EXPECT_TRUE(plain.specs->query(kStory, SearchOptions{5}).hits().empty());
  plain.specs->ingest(documents_from({Document("ADR-007", kDecision, {})}));

  stores::vectordb::Database db(store, stores::vectordb::OpenMode::existing);
  EXPECT_TRUE(db.has_table("001_dev_specs"));
  EXPECT_TRUE(db.has_table("001_dev_specs_chunks"));
  EXPECT_TRUE(db.has_table("001_dev_bug_memory"));
  EXPECT_EQ(rows("001_dev_specs"), 1);
  EXPECT_EQ(rows("001_dev_specs_chunks"), 1);

  ScopedEnv pipeline("KESTO_PIPELINE", "llamaindex");
  system::KestoSystem again = system::build_system(settings());
  auto hits = again.specs->query(kDecision, SearchOptions{5}).hits();
  ASSERT_EQ(hits.size(), 1u);  // the default pipeline's ADR-007 is not seen here
  EXPECT_EQ(hits[0].doc_id(), "US-1042");
}

}  // namespace
}  // namespace kesto
