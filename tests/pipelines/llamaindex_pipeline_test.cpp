// The plain vector pipeline over the real table engine and the small fixture model. The
// fixture's vectors carry no meaning, so a question that finds a chunk is the chunk's own text
// (similarity 1 with itself).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kesto/core/errors.hpp"
#include "kesto/pipelines/llamaindex_pipeline.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using pipelines::LlamaIndexPipeline;
using testing::message_of;
using testing::TempDir;

const std::string kTinyEmbedder = std::string(KESTO_TEST_FIXTURES) + "/models/tiny-bert";

// Counts what each query asks the index for.
class CountingPipeline : public LlamaIndexPipeline {
 public:
  using LlamaIndexPipeline::LlamaIndexPipeline;
  std::vector<std::size_t> fetched;

 protected:
  std::vector<Hit> retrieve(const std::string& question, std::size_t top_k) override {
    fetched.push_back(top_k);
    return LlamaIndexPipeline::retrieve(question, top_k);
  }
};

std::vector<Document> work_items(int count) {
  std::vector<Document> out;
  for (int i = 0; i < count; ++i) {
    const std::string id = "US-" + std::to_string(1000 + i);
    Metadata meta{{"doc_id", id}, {"lifecycle", i % 2 == 0 ? "implemented" : "draft"}, {"sprint", 40 + i % 3}};
    out.emplace_back(id, "Story " + id + ": the nightly export of batch " + std::to_string(i) + " writes UTF-8.", meta);
  }
  return out;
}

std::int64_t rows_of(const stdfs::path& dir, const std::string& table) {
  stores::vectordb::Database db(dir, stores::vectordb::OpenMode::existing);
  return db.has_table(table) ? db.open_table(table).count_rows() : -1;
}

TEST(LlamaIndexPipeline, FetchCountsAndFilters) {
  TempDir dir;
  CountingPipeline pipeline(kTinyEmbedder, dir.path(), "001_dev_devops", 64, 8);
  pipeline.ingest(documents_from(work_items(60)));
  ASSERT_EQ(pipeline.count_rows(), 60);

  struct Case {
    std::string name;
    int k;
    std::optional<MetadataFilter> where;
    std::size_t fetched;
    std::size_t at_most;
    std::function<bool(const Hit&)> holds;
  };
  const std::vector<Case> cases{
      {"no filter asks for k", 3, std::nullopt, 3, 3, nullptr},
      {"an empty filter asks for 20 and keeps the first k unfiltered", 3, MetadataFilter::object(), 20, 3, nullptr},
      {"a filter asks for 4k", 10, Metadata{{"lifecycle", "implemented"}}, 40, 10,
       [](const Hit& h) { return h.metadata()["lifecycle"] == "implemented"; }},
      {"numbers compare by value", 2, Metadata{{"sprint", 41.0}}, 20, 2,
       [](const Hit& h) { return h.metadata()["sprint"] == 41; }},
      {"k = 0 without a filter fetches nothing", 0, std::nullopt, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    pipeline.fetched.clear();
    QueryResult result = pipeline.query("nightly export", SearchOptions{c.k, c.where});
    ASSERT_EQ(pipeline.fetched, std::vector<std::size_t>{c.fetched}) << c.name;
    EXPECT_EQ(result.question(), "nightly export") << c.name;
    EXPECT_LE(result.hits().size(), c.at_most) << c.name;
    if (!c.holds) {
      EXPECT_EQ(result.hits().size(), c.at_most) << c.name;
      continue;
    }
    for (const Hit& hit : result.hits()) EXPECT_TRUE(c.holds(hit)) << c.name << ": " << hit.chunk_id();
  }
  // The empty filter keeps the nearest hits in the index's order, as no filter does.
  auto chunk_ids = [](const QueryResult& result) {
    std::vector<std::string> ids;
    for (const Hit& h : result.hits()) ids.push_back(h.chunk_id());
    return ids;
  };
  EXPECT_EQ(chunk_ids(pipeline.query("nightly export", {3, std::nullopt})),
            chunk_ids(pipeline.query("nightly export", {3, MetadataFilter::object()})));
  EXPECT_THROW(pipeline.query("x", {-1, std::nullopt}), ValueError);
}

TEST(LlamaIndexPipeline, HitsCarryTheNodeTheDocumentAndItsMetadata) {
  TempDir dir;
  LlamaIndexPipeline pipeline(kTinyEmbedder, dir.path() / "a" / "b" / "store", "001_dev_specs", 64, 8);
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "a" / "b" / "store"));  // created with its parents

  const std::string adr = "Jede Ausfuhr wird in UTF-8 geschrieben, auch für Umlaute wie ä, ö und ü.";
  const std::string bug = "The CSV export of BUG-2291 garbled umlauts when Latin-1 was used.";
  const std::string story = "As an operator I want the nightly CSV export so finance can reconcile.";
  pipeline.ingest(documents_from({
      Document("ADR-007", adr, Metadata{{"title", "UTF-8 everywhere"}, {"lifecycle", "accepted"}}),
      Document("BUG-2291", bug, Metadata{{"doc_id", "BUG-2291-original"}, {"severity", 2}}),
      Document("US-1042", story, Metadata{{"doc_id", 1042}}),
  }));

  struct Case {
    std::string question;
    std::optional<MetadataFilter> where;
    std::string chunk_id, doc_id;
    Metadata metadata;
  };
  const std::vector<Case> cases{
      {adr, std::nullopt, "ADR-007#0", "ADR-007", Metadata{{"title", "UTF-8 everywhere"}, {"lifecycle", "accepted"}}},
      {bug, std::nullopt, "BUG-2291#0", "BUG-2291-original",
       Metadata{{"doc_id", "BUG-2291-original"}, {"severity", 2}}},
      {story, std::nullopt, "US-1042#0", "1042", Metadata{{"doc_id", 1042}}},
      // A condition on "doc_id" reads the stored metadata alone: ADR-007 has no such key.
      {adr, Metadata{{"doc_id", "ADR-007"}}, "", "", Metadata{}},
      {bug, Metadata{{"doc_id", "BUG-2291-original"}}, "BUG-2291#0", "BUG-2291-original",
       Metadata{{"doc_id", "BUG-2291-original"}, {"severity", 2}}},
  };
  for (const auto& c : cases) {
    QueryResult result = pipeline.query(c.question, SearchOptions{1, c.where});
    if (c.chunk_id.empty()) {
      EXPECT_TRUE(result.hits().empty()) << c.question;
      continue;
    }
    ASSERT_EQ(result.hits().size(), 1u) << c.question;
    const Hit& hit = result.hits()[0];
    EXPECT_EQ(hit.chunk_id(), c.chunk_id);
    EXPECT_EQ(hit.doc_id(), c.doc_id);
    EXPECT_EQ(hit.text(), c.question);
    EXPECT_NEAR(hit.score(), 1.0, 1e-5);
    EXPECT_EQ(hit.metadata(), c.metadata);
  }
}

TEST(LlamaIndexPipeline, IngestAgainReplacesADocumentsChunksAndDeletionRemovesThem) {
  TempDir dir;
  LlamaIndexPipeline pipeline(kTinyEmbedder, dir.path(), "001_dev_specs", 16, 4);
  std::string long_story;
  for (int i = 0; i < 12; ++i) long_story += "Sentence " + std::to_string(i) + " of the refund story is here. ";
  const Document first("US-1042", long_story, Metadata{{"lifecycle", "draft"}});
  const Document other("ADR-007", "Every export is UTF-8.", Metadata{});
  pipeline.ingest(documents_from({first, other}));
  const std::int64_t before = pipeline.count_rows();
  ASSERT_GT(before, 3);

  pipeline.ingest(documents_from({first}));
  EXPECT_EQ(pipeline.count_rows(), before);  // the same document again: no duplicates

  const Document shorter("US-1042", "Refunds are paid within five days.", Metadata{{"lifecycle", "implemented"}});
  pipeline.ingest(documents_from({shorter}));
  EXPECT_EQ(pipeline.count_rows(), 2);  // one node each, the long version's nodes all gone
  auto hits = pipeline.query(long_story.substr(0, 40), {10, std::nullopt}).hits();
  for (const Hit& h : hits) EXPECT_NE(h.text().find("Sentence"), 0u) << h.chunk_id();

  // Of one id given twice in one call the later document counts.
  pipeline.ingest(documents_from({first, shorter}));
  EXPECT_EQ(pipeline.count_rows(), 2);

  // A document that now splits into nothing keeps no stale node either.
  pipeline.ingest(documents_from({Document("ADR-007", "   \n", Metadata{})}));
  EXPECT_EQ(pipeline.count_rows(), 1);

  EXPECT_EQ(pipeline.delete_docs({"US-1042", "BUG-404"}), 2);
  EXPECT_EQ(pipeline.count_rows(), 0);
  EXPECT_TRUE(pipeline.query("Refunds are paid within five days.", {5, std::nullopt}).hits().empty());
}

TEST(LlamaIndexPipeline, EmptyIngestAndNewCollectionsTouchNothing) {
  TempDir dir;
  LlamaIndexPipeline pipeline("no-such-model-is-ever-loaded", dir.path(), "001_dev_bug_memory", 64, 8);
  pipeline.ingest(documents_from({}));
  EXPECT_EQ(pipeline.count_rows(), 0);
  EXPECT_EQ(rows_of(dir.path(), "001_dev_bug_memory"), -1);  // no table yet
  EXPECT_TRUE(pipeline.query("anything", {5, std::nullopt}).hits().empty());
  EXPECT_EQ(pipeline.delete_docs({"BUG-2291"}), 1);
}

TEST(LlamaIndexPipeline, ListAlwaysRefuses) {
  TempDir dir;
  LlamaIndexPipeline pipeline(kTinyEmbedder, dir.path(), "001_dev_devops", 64, 8);
  const std::string refusal =
      "Metadata-only listing is not supported by the LlamaIndex pipeline. Use the default pipeline "
      "(KESTO_PIPELINE=default) for list_devops / recent_devops MCP tools.";
  for (const ListOptions& options : {ListOptions{}, ListOptions{Metadata{{"state", "Active"}}, 10}}) {
    try {
      pipeline.list(options);
      ADD_FAILURE() << "list returned";
    } catch (const NotImplementedError& e) {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
  }
}

TEST(LlamaIndexPipeline, TwoCollectionsKeepTwoTablesNamedByTheCollection) {
  TempDir dir;
  LlamaIndexPipeline specs(kTinyEmbedder, dir.path(), "001_dev_specs", 64, 8);
  LlamaIndexPipeline bugs(kTinyEmbedder, dir.path(), "001_dev_bug_memory", 64, 8);
  specs.ingest(documents_from({Document("US-1042", "The nightly export is UTF-8.", Metadata{})}));
  bugs.ingest(documents_from({Document("BUG-2291", "Umlauts were garbled.", Metadata{}),
                              Document("BUG-2300", "The export timed out.", Metadata{})}));
  EXPECT_EQ(rows_of(dir.path(), "001_dev_specs"), 1);
  EXPECT_EQ(rows_of(dir.path(), "001_dev_bug_memory"), 2);
  stores::vectordb::Database db(dir.path(), stores::vectordb::OpenMode::existing);
  EXPECT_EQ(db.table_names(), (std::vector<std::string>{"001_dev_bug_memory", "001_dev_specs"}));
  EXPECT_TRUE(specs.query("Umlauts were garbled.", {5, std::nullopt}).hits().size() == 1u);
  EXPECT_EQ(specs.query("Umlauts were garbled.", {5, std::nullopt}).hits()[0].doc_id(), "US-1042");

  // Chunks already in the table are found by a pipeline built afterwards.
  LlamaIndexPipeline reopened(kTinyEmbedder, dir.path(), "001_dev_bug_memory", 64, 8);
  auto found = reopened.query("The export timed out.", {1, std::nullopt}).hits();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].doc_id(), "BUG-2300");
}

TEST(LlamaIndexPipeline, RefusesSizesTheSplitterCannotUse) {
  TempDir dir;
  for (auto [size, overlap] : std::vector<std::pair<int, int>>{{0, 0}, {64, -1}, {64, 65}}) {
    EXPECT_THROW(LlamaIndexPipeline(kTinyEmbedder, dir.path(), "c", size, overlap), ValueError)
        << size << "/" << overlap;
  }
}

}  // namespace
}  // namespace kesto
