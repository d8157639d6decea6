// What each pipeline says it can do when asked through the pipeline interface alone: exact fetch
// by id, replacing ingest, deletion of documents, clearing and where the chunks are stored, as the
// command-line tools and the server ask for them.

#include <gtest/gtest.h>

#include "kesto/embedders/fastembed_embedder.hpp"
#include "kesto/pipelines/default_pipeline.hpp"
#include "kesto/pipelines/llamaindex_pipeline.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

using testing::TempDir;

const std::string kTinyEmbedder = std::string(KESTO_TEST_FIXTURES) + "/models/tiny-bert";

std::vector<Document> stories(const std::string& version) {
  return {Document("US-1042", "Résumé du casier réservé, " + version + ": the locker stays held for 48 hours.",
                   {{"kind", "story"}, {"sprint", 41}}),
          Document("BUG-2291", "The release code expired before pickup on the Łódź site (" + version + ").",
                   {{"kind", "bug"}, {"sprint", 41}})};
}

// A store with nothing but the two required operations.
class PlainStore : public VectorStore {
 public:
  void upsert(const std::vector<Chunk>&, const std::vector<Vector>&) override {}
  std::vector<Hit> search(const Vector&, const SearchOptions& = {}) override { return {}; }
};

TEST(PipelineCapabilities, DefaultPipelineOffersWhatItsStoreOffers) {
  TempDir dir;
  auto embedder = std::make_shared<embedders::FastEmbedEmbedder>(kTinyEmbedder);
  auto store = std::make_shared<stores::LanceStore>(
      dir.path(), "001_dev_specs", stores::LanceStore::Dimension([embedder] { return embedder->dimension(); }));
  pipelines::DefaultPipeline concrete(embedder, store,
                                      pipelines::PipelineOptions{.chunk_size = 64, .chunk_overlap = 8});
  RagPipeline& pipeline = concrete;

  pipeline.ingest(documents_from(stories("v1")));
  pipeline.ingest_replacing(documents_from(stories("v2")));
  auto whole = pipeline.get("US-1042");
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->hits().size(), 1u);
  EXPECT_EQ(whole->hits()[0].text(), stories("v2")[0].text());
  EXPECT_FALSE(pipeline.get("US-9999").has_value());
  EXPECT_EQ(store->count_rows(), 2);

  EXPECT_EQ(pipeline.document_deletion(), static_cast<SupportsDocumentDeletion*>(store.get()));
  EXPECT_EQ(pipeline.zone_snapshot(), static_cast<SupportsZoneSnapshot*>(store.get()));
  ASSERT_EQ(pipeline.stored_collection(), static_cast<SupportsStoredCollection*>(store.get()));
  EXPECT_EQ(pipeline.stored_collection()->table_name(), "001_dev_specs_chunks");
  EXPECT_EQ(pipeline.stored_collection()->count_rows(), 2);
  EXPECT_EQ(pipeline.document_deletion()->delete_docs({"BUG-2291"}), 1);
  EXPECT_EQ(store->count_rows(), 1);
  pipeline.zone_snapshot()->clear_zone();
  EXPECT_EQ(store->count_rows(), 0);

  pipelines::DefaultPipeline bare(embedder, std::make_shared<PlainStore>(), pipelines::PipelineOptions{});
  RagPipeline& plain = bare;
  EXPECT_EQ(plain.document_deletion(), nullptr);
  EXPECT_EQ(plain.zone_snapshot(), nullptr);
  EXPECT_EQ(plain.stored_collection(), nullptr);
  EXPECT_FALSE(plain.get("US-1042").has_value());
}

TEST(PipelineCapabilities, AlternativePipelineDeletesItselfAndFetchesNothingExactly) {
  TempDir dir;
  pipelines::LlamaIndexPipeline concrete(kTinyEmbedder, dir.path(), "001_dev_specs", 64, 8);
  RagPipeline& pipeline = concrete;

  pipeline.ingest(documents_from(stories("v1")));
  const std::int64_t rows = concrete.count_rows();
  ASSERT_GT(rows, 0);
  // Its own ingest replaces, so a replacing ingest piles up nothing.
  pipeline.ingest_replacing(documents_from(stories("v2")));
  EXPECT_EQ(concrete.count_rows(), rows);
  EXPECT_EQ(pipeline.query(stories("v2")[0].text(), SearchOptions{1}).hits().at(0).doc_id(), "US-1042");

  EXPECT_FALSE(pipeline.get("US-1042").has_value());
  EXPECT_EQ(pipeline.zone_snapshot(), nullptr);
  ASSERT_EQ(pipeline.stored_collection(), static_cast<SupportsStoredCollection*>(&concrete));
  EXPECT_EQ(pipeline.stored_collection()->table_name(), "001_dev_specs");
  EXPECT_EQ(pipeline.stored_collection()->count_rows(), rows);
  ASSERT_EQ(pipeline.document_deletion(), static_cast<SupportsDocumentDeletion*>(&concrete));
  EXPECT_EQ(pipeline.document_deletion()->delete_docs({"US-1042", "BUG-2291"}), 2);
  EXPECT_EQ(concrete.count_rows(), 0);
}

}  // namespace
}  // namespace kesto
