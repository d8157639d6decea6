#include <gtest/gtest.h>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/pipelines/default_pipeline.hpp"
#include "kesto/rerankers/fastembed_reranker.hpp"

namespace kesto {
namespace {

// Each document becomes as many chunks as its text has characters ("abc" gives three).
std::vector<Chunk> chunk_per_char(const Document& doc, std::int64_t, std::int64_t) {
  std::vector<Chunk> out;
  for (std::size_t i = 0; i < doc.text().size(); ++i) {
    Metadata meta = doc.metadata();
    meta["chunk_index"] = i;
    out.emplace_back(doc.id() + "::chunk-" + std::to_string(i), doc.id(), std::string(1, doc.text()[i]), meta);
  }
  return out;
}

class RecordingEmbedder : public Embedder {
 public:
  std::vector<std::vector<std::string>> calls;
  std::size_t dimension() override { return 2; }
  std::vector<Vector> embed(const std::vector<std::string>& texts) override {
    calls.push_back(texts);
    return std::vector<Vector>(texts.size(), Vector{1.0f, 0.0f});
  }
};

struct SearchCall {
  std::string kind;
  std::string query_text;
  int k;
  std::optional<MetadataFilter> where;
};

class RecordingStore : public VectorStore {
 public:
  std::vector<std::size_t> upserts;
  std::vector<SearchCall> searches;
  std::vector<Hit> answer{Hit("a::chunk-0", "a", "x", 0.9), Hit("b::chunk-0", "b", "y", 0.8)};

  void upsert(const std::vector<Chunk>& chunks, const std::vector<Vector>& embeddings) override {
    ASSERT_EQ(chunks.size(), embeddings.size());
    upserts.push_back(chunks.size());
  }
  std::vector<Hit> search(const Vector&, const SearchOptions& o) override {
    searches.push_back({"vector", "", o.k, o.where});
    return answer;
  }
};

class HybridListingStore : public RecordingStore, public SupportsHybridSearch, public SupportsListing {
 public:
  std::vector<Hit> rows;
  std::vector<ListOptions> lists;
  std::vector<Hit> hybrid_search(const Vector&, const std::string& query_text, const SearchOptions& o) override {
    searches.push_back({"hybrid", query_text, o.k, o.where});
    return answer;
  }
  std::vector<Hit> list(const ListOptions& o) override {
    lists.push_back(o);
    std::vector<Hit> out;
    for (const auto& h : rows) {
      if (!o.where || matches_where(h.metadata(), *o.where)) out.push_back(h);
    }
    return out;
  }
};

class ReversingReranker : public Reranker {
 public:
  std::vector<std::pair<std::string, std::size_t>> calls;
  std::vector<Hit> rerank(const std::string& query, const std::vector<Hit>& hits, int k) override {
    calls.emplace_back(query, hits.size());
    std::vector<Hit> out;
    for (auto it = hits.rbegin(); it != hits.rend() && static_cast<int>(out.size()) < k; ++it) {
      out.push_back(it->with_score(static_cast<double>(out.size())));
    }
    return out;
  }
};

class FixedExpander : public pipelines::QueryExpander {
 public:
  explicit FixedExpander(std::string words) : words_(std::move(words)) {}
  std::string model_name() const override { return "fixed"; }
  std::string expand_sync(const std::string&) override { return words_; }

 private:
  std::string words_;
};

std::vector<Document> docs_of(const std::vector<std::string>& texts) {
  std::vector<Document> out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.emplace_back("d" + std::to_string(i), texts[i]);
  return out;
}

struct BatchCase {
  const char* name;
  std::int64_t batch;
  std::vector<std::string> texts;  // one document each; chunk count = text length
  std::vector<std::size_t> upserts;
  std::vector<std::string> lines;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

class IngestBatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(IngestBatchTest, WritesFullBatchesThenTheRest) {
  const auto& c = GetParam();
  auto embedder = std::make_shared<RecordingEmbedder>();
  auto store = std::make_shared<RecordingStore>();
  pipelines::DefaultPipeline pipeline(
      embedder, store, pipelines::PipelineOptions{.ingest_batch_chunks = c.batch, .chunker = chunk_per_char});
  LogCapture capture;
  pipeline.ingest(documents_from(docs_of(c.texts)));
  EXPECT_EQ(store->upserts, c.upserts);
  EXPECT_EQ(embedder->calls.size(), c.upserts.size());  // one embed call per written batch
  std::vector<std::string> lines;
  for (const auto& r : capture.from("kesto.pipelines.default")) lines.push_back(r.message);
  EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IngestBatchTest,
    ::testing::Values(
        BatchCase{"two full batches",
                  4,
                  {"aaaa", "bbbb"},
                  {4, 4},
                  {"ingest: batch 1 \u2014 4 chunk(s) written", "ingest: batch 2 \u2014 8 chunk(s) written",
                   "ingest: 2 doc(s), 8 chunk(s) in 2 batch(es)"}},
        BatchCase{"remainder without its own line",
                  4,
                  {"aaa", "bbbb", "ccc"},
                  {4, 4, 2},
                  {"ingest: batch 1 \u2014 4 chunk(s) written", "ingest: batch 2 \u2014 8 chunk(s) written",
                   "ingest: 3 doc(s), 10 chunk(s) in 3 batch(es)"}},
        BatchCase{"one small write", 4, {"abc"}, {3}, {"ingest: 1 doc(s), 3 chunk(s)"}},
        BatchCase{"empty stream", 4, {}, {}, {}},
        BatchCase{"documents without chunks", 4, {"", ""}, {}, {"ingest: 2 doc(s), 0 chunk(s)"}},
        BatchCase{"zero batch size means one",
                  0,
                  {"ab"},
                  {1, 1},
                  {"ingest: batch 1 \u2014 1 chunk(s) written", "ingest: batch 2 \u2014 2 chunk(s) written",
                   "ingest: 1 doc(s), 2 chunk(s) in 2 batch(es)"}},
        BatchCase{"one big document",
                  2,
                  {"abcde"},
                  {2, 2, 1},
                  {"ingest: batch 1 \u2014 2 chunk(s) written", "ingest: batch 2 \u2014 4 chunk(s) written",
                   "ingest: 1 doc(s), 5 chunk(s) in 3 batch(es)"}}));

TEST(Ingest, ReadsTheStreamLazily) {
  auto store = std::make_shared<RecordingStore>();
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.ingest_batch_chunks = 2, .chunker = chunk_per_char});
  int pulled = 0;
  std::vector<std::size_t> upserts_seen_at_pull;
  pipeline.ingest([&]() -> std::optional<Document> {
    upserts_seen_at_pull.push_back(store->upserts.size());
    if (pulled++ < 2) return Document("d" + std::to_string(pulled), "abcd");
    return std::nullopt;
  });
  // The first document's two batches are written before the second document is pulled.
  EXPECT_EQ(upserts_seen_at_pull, (std::vector<std::size_t>{0, 2, 4}));
}

TEST(Ingest, DefaultChunkerCountsTokens) {
  class ChunkKeeper : public RecordingStore {
   public:
    std::vector<Chunk> chunks;
    void upsert(const std::vector<Chunk>& c, const std::vector<Vector>& e) override {
      chunks.insert(chunks.end(), c.begin(), c.end());
      RecordingStore::upsert(c, e);
    }
  };
  auto store = std::make_shared<ChunkKeeper>();
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.chunk_size = 8, .chunk_overlap = 0});
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word ";
  pipeline.ingest(documents_from({Document("spec-1", text, Metadata{{"kind", "story"}})}));
  ASSERT_GT(store->chunks.size(), 2u);
  EXPECT_EQ(store->chunks[0].id(), "spec-1::chunk-0000");
  EXPECT_EQ(store->chunks[1].metadata()["chunk_index"], 1);
  EXPECT_EQ(store->chunks[1].metadata()["kind"], "story");
}

TEST(Ingest, StoreFailureStopsAndKeepsEarlierBatches) {
  class FailingStore : public RecordingStore {
   public:
    void upsert(const std::vector<Chunk>& c, const std::vector<Vector>& e) override {
      if (upserts.size() == 1) throw RuntimeError("disk full");
      RecordingStore::upsert(c, e);
    }
  };
  auto store = std::make_shared<FailingStore>();
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.ingest_batch_chunks = 2, .chunker = chunk_per_char});
  LogCapture capture;
  EXPECT_THROW(pipeline.ingest(documents_from(docs_of({"abcdef"}))), RuntimeError);
  EXPECT_EQ(store->upserts, std::vector<std::size_t>{2});
  EXPECT_FALSE(capture.contains("doc(s)"));
}

TEST(Query, FetchSizesWithAndWithoutReranker) {
  struct Case {
    bool reranker;
    int k;
    int fetch;
  };
  for (auto c : {Case{false, 3, 3}, Case{true, 3, 20}, Case{true, 30, 30}}) {
    auto store = std::make_shared<RecordingStore>();
    auto reranker = std::make_shared<ReversingReranker>();
    pipelines::DefaultPipeline pipeline(
        std::make_shared<RecordingEmbedder>(), store,
        pipelines::PipelineOptions{.reranker = c.reranker ? reranker : nullptr, .chunker = chunk_per_char});
    QueryResult result = pipeline.query("q", {c.k, std::nullopt});
    ASSERT_EQ(store->searches.size(), 1u);
    EXPECT_EQ(store->searches[0].k, c.fetch);
    EXPECT_EQ(store->searches[0].kind, "vector");
    if (c.reranker) {
      ASSERT_EQ(reranker->calls.size(), 1u);
      EXPECT_EQ(result.hits()[0].doc_id(), "b");  // the reranker's order
    } else {
      EXPECT_EQ(result.hits(), store->answer);
    }
  }
}

// A reranker whose model cannot be loaded changes nothing: the store is asked for k hits, as
// with reranking off, and they come back as retrieved.
TEST(Query, ARerankerThatCannotLoadFetchesAsWithoutOne) {
  auto unloadable = std::make_shared<rerankers::FastEmbedReranker>(
      "cross-encoder/ms-marco-MiniLM-L-6-v2",
      [](const std::string& name) -> std::shared_ptr<const embedders::CrossEncoderModel> {
        throw RuntimeError("no model " + name + " in the cache, and no hub to fetch it from");
      });
  LogCapture capture(LogLevel::warning);
  for (int k : {3, 30}) {
    auto plain_store = std::make_shared<RecordingStore>();
    auto store = std::make_shared<RecordingStore>();
    pipelines::DefaultPipeline plain(std::make_shared<RecordingEmbedder>(), plain_store,
                                     pipelines::PipelineOptions{.chunker = chunk_per_char});
    pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                        pipelines::PipelineOptions{.reranker = unloadable, .chunker = chunk_per_char});
    QueryResult expected = plain.query("Wie wird gerundet?", {k, std::nullopt});
    QueryResult result = pipeline.query("Wie wird gerundet?", {k, std::nullopt});
    ASSERT_EQ(store->searches.size(), 1u);
    EXPECT_EQ(store->searches[0].k, k) << "not max(k, rerank_fetch_k)";
    EXPECT_EQ(result.hits(), expected.hits());
  }
  EXPECT_TRUE(capture.contains("hits keep their retrieved order"));
}

TEST(Query, FilterReachesTheStoreAsGiven) {
  auto store = std::make_shared<RecordingStore>();
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.chunker = chunk_per_char});
  Metadata where{{"kind", "story"}};
  pipeline.query("q", {5, where});
  ASSERT_TRUE(store->searches[0].where.has_value());
  EXPECT_EQ(*store->searches[0].where, where);
}

TEST(Query, ExpansionOnlyOnTheFullTextSideAndRerankOnTheRawQuestion) {
  auto store = std::make_shared<HybridListingStore>();
  auto reranker = std::make_shared<ReversingReranker>();
  auto embedder = std::make_shared<RecordingEmbedder>();
  pipelines::DefaultPipeline pipeline(
      embedder, store,
      pipelines::PipelineOptions{.reranker = reranker,
                                 .expander = std::make_shared<FixedExpander>("login failure"),
                                 .chunker = chunk_per_char});
  LogCapture capture;
  pipeline.query("Anmeldefehler", {3, std::nullopt});
  EXPECT_EQ(store->searches[0].kind, "hybrid");
  EXPECT_EQ(store->searches[0].query_text, "Anmeldefehler login failure");
  EXPECT_EQ(embedder->calls[0], std::vector<std::string>{"Anmeldefehler"});
  EXPECT_EQ(reranker->calls[0].first, "Anmeldefehler");
  EXPECT_TRUE(capture.contains("query_expansion: 'Anmeldefehler' \u2192 'Anmeldefehler login failure'"));
}

TEST(Query, EmptyExpansionLeavesTheBareQuestion) {
  auto store = std::make_shared<HybridListingStore>();
  pipelines::DefaultPipeline pipeline(
      std::make_shared<RecordingEmbedder>(), store,
      pipelines::PipelineOptions{.expander = std::make_shared<FixedExpander>(""), .chunker = chunk_per_char});
  LogCapture capture;
  pipeline.query("q", {});
  EXPECT_EQ(store->searches[0].query_text, "q");
  EXPECT_FALSE(capture.contains("query_expansion"));
}

class CacheTest : public ::testing::Test {
 protected:
  double clock = 1000.0;
  std::shared_ptr<RecordingEmbedder> embedder = std::make_shared<RecordingEmbedder>();
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  pipelines::DefaultPipeline pipeline{
      embedder, store, pipelines::PipelineOptions{.query_cache_ttl = 60.0, .chunker = chunk_per_char, .clock = [this] {
                                                    return clock;
                                                  }}};
};

TEST_F(CacheTest, HitWithinTheTtlMissAfter) {
  QueryResult first = pipeline.query("q", {3, std::nullopt});
  pipeline.ingest(documents_from(docs_of({"ab"})));  // an ingest does not clear the cache
  clock += 59.9;
  EXPECT_EQ(pipeline.query("q", {3, std::nullopt}), first);
  EXPECT_EQ(store->searches.size(), 1u);
  clock += 0.1;  // exactly at the expiry the entry no longer counts
  pipeline.query("q", {3, std::nullopt});
  EXPECT_EQ(store->searches.size(), 2u);
  pipeline.query("q", {3, std::nullopt});
  EXPECT_EQ(store->searches.size(), 2u);  // the fresh result replaced the entry
}

TEST_F(CacheTest, KeysTellQueriesApart) {
  pipeline.query("q", {3, std::nullopt});
  pipeline.query("q", {3, Metadata::object()});  // empty filter shares with no filter
  EXPECT_EQ(store->searches.size(), 1u);
  pipeline.query("q ", {3, std::nullopt});
  pipeline.query("q", {5, std::nullopt});
  EXPECT_EQ(store->searches.size(), 3u);
  pipeline.query("q", {3, Value::parse(R"({"a": 1, "b": {"$in": ["x", "y"]}})")});
  pipeline.query("q", {3, Value::parse(R"({"b": {"$in": ["x", "y"]}, "a": 1})")});
  EXPECT_EQ(store->searches.size(), 4u);
  pipeline.query("q", {3, Value::parse(R"({"b": {"$ne": "x"}})")});
  EXPECT_EQ(store->searches.size(), 5u);
}

TEST_F(CacheTest, FailuresAreNotCached) {
  class Flaky : public RecordingStore {
   public:
    bool fail = true;
    std::vector<Hit> search(const Vector& v, const SearchOptions& o) override {
      if (fail) throw RuntimeError("down");
      return RecordingStore::search(v, o);
    }
  };
  auto flaky = std::make_shared<Flaky>();
  pipelines::DefaultPipeline p(embedder, flaky,
                               pipelines::PipelineOptions{.query_cache_ttl = 60.0, .chunker = chunk_per_char});
  EXPECT_THROW(p.query("q", {}), RuntimeError);
  flaky->fail = false;
  EXPECT_EQ(p.query("q", {}).hits().size(), 2u);
}

TEST(Cache, ZeroTtlNeverStores) {
  auto store = std::make_shared<RecordingStore>();
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.chunker = chunk_per_char});
  pipeline.query("q", {});
  pipeline.query("q", {});
  EXPECT_EQ(store->searches.size(), 2u);
}

TEST(Cache, StaysBounded) {
  auto store = std::make_shared<RecordingStore>();
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.query_cache_ttl = 600.0, .chunker = chunk_per_char});
  for (std::size_t i = 0; i < pipelines::DefaultPipeline::kMaxCacheEntries + 10; ++i)
    pipeline.query("q" + std::to_string(i), {});
  std::size_t before = store->searches.size();
  pipeline.query("q" + std::to_string(pipelines::DefaultPipeline::kMaxCacheEntries + 9),
                 {});  // the newest entry survived
  EXPECT_EQ(store->searches.size(), before);
}

TEST(Get, ReassemblesADocumentInChunkOrder) {
  auto store = std::make_shared<HybridListingStore>();
  store->rows = {Hit("d::chunk-0002", "d", "third", 0.0, Metadata{{"doc_id", "d"}, {"chunk_index", 2}, {"k", "v"}}),
                 Hit("d::chunk-0000", "d", "first", 0.0, Metadata{{"doc_id", "d"}, {"chunk_index", 0}, {"k", "v0"}}),
                 Hit("e::chunk-0000", "e", "other", 0.0, Metadata{{"doc_id", "e"}, {"chunk_index", 0}}),
                 Hit("d::chunk-0001", "d", "second", 0.0, Metadata{{"doc_id", "d"}, {"chunk_index", 1}})};
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.chunker = chunk_per_char});
  auto result = pipeline.get("  d ");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->question(), "d");
  ASSERT_EQ(result->hits().size(), 1u);
  const Hit& hit = result->hits()[0];
  EXPECT_EQ(hit.chunk_id(), "d");
  EXPECT_EQ(hit.doc_id(), "d");
  EXPECT_EQ(hit.text(), "first\n\nsecond\n\nthird");
  EXPECT_DOUBLE_EQ(hit.score(), 1.0);
  EXPECT_EQ(hit.metadata(), (Metadata{{"doc_id", "d"}, {"k", "v0"}}));
  ASSERT_EQ(store->lists.size(), 1u);
  EXPECT_EQ(*store->lists[0].where, (Metadata{{"doc_id", "d"}}));
  EXPECT_FALSE(store->lists[0].limit.has_value());
}

TEST(Get, NoneForBlankUnknownOrUnlistable) {
  auto store = std::make_shared<HybridListingStore>();
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.chunker = chunk_per_char});
  EXPECT_FALSE(pipeline.get("   ").has_value());
  EXPECT_TRUE(store->lists.empty());
  EXPECT_FALSE(pipeline.get("missing").has_value());
  pipelines::DefaultPipeline plain(std::make_shared<RecordingEmbedder>(), std::make_shared<RecordingStore>(),
                                   pipelines::PipelineOptions{.chunker = chunk_per_char});
  EXPECT_FALSE(plain.get("d").has_value());
  try {
    plain.list();
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Underlying store does not expose a `list` method.");
  }
}

TEST(List, PassesThroughToTheStore) {
  auto store = std::make_shared<HybridListingStore>();
  store->rows = {Hit("a", "a", "x", 0.0, Metadata{{"state", "Active"}}), Hit("b", "b", "y", 0.0)};
  pipelines::DefaultPipeline pipeline(std::make_shared<RecordingEmbedder>(), store,
                                      pipelines::PipelineOptions{.chunker = chunk_per_char});
  auto hits = pipeline.list({Metadata{{"state", "Active"}}, 7});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(store->lists[0].limit, 7);
}

}  // namespace
}  // namespace kesto
