#include <gtest/gtest.h>

#include "kesto/embedders/fastembed_embedder.hpp"
#include "kesto/pipelines/default_pipeline.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

using testing::TempDir;

// The real store, the real embedder (the small fixture model) and the real chunker together.
// No pretrained model can be had here, so the fixture's vectors carry no meaning; a reworded
// question still finds its document through the full-text side of the hybrid search.
TEST(RealStack, IngestThenQueryGetAndList) {
  TempDir dir;
  auto embedder =
      std::make_shared<embedders::FastEmbedEmbedder>(std::string(KESTO_TEST_FIXTURES) + "/models/tiny-bert");
  auto store = std::make_shared<stores::LanceStore>(
      dir.path(), "001_dev_specs", stores::LanceStore::Dimension([embedder] { return embedder->dimension(); }));
  pipelines::DefaultPipeline pipeline(embedder, store,
                                      pipelines::PipelineOptions{.chunk_size = 64, .chunk_overlap = 8});
  pipeline.ingest(documents_from({
      Document("US-1", "Users reset a forgotten password through an emailed one-time link.", {{"kind", "story"}}),
      Document("US-2", "The invoice export writes monthly billing totals as CSV.", {{"kind", "story"}}),
      Document("ADR-3", "We store session tokens in an encrypted cookie, never in local storage.", {{"kind", "adr"}}),
  }));

  QueryResult result = pipeline.query("how can someone recover a lost password?", {.k = 3});
  ASSERT_FALSE(result.hits().empty());
  EXPECT_EQ(result.hits()[0].doc_id(), "US-1");

  QueryResult adrs = pipeline.query("where do session tokens live", {.k = 3, .where = Metadata{{"kind", "adr"}}});
  ASSERT_EQ(adrs.hits().size(), 1u);
  EXPECT_EQ(adrs.hits()[0].doc_id(), "ADR-3");

  auto whole = pipeline.get("US-2");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->hits()[0].text(), "The invoice export writes monthly billing totals as CSV.");
  EXPECT_EQ(whole->hits()[0].metadata()["kind"], "story");
  EXPECT_EQ(pipeline.list({.where = Metadata{{"kind", "story"}}}).size(), 2u);
}

}  // namespace
}  // namespace kesto
