#include "kesto/stores/lance_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

using kesto::testing::TempDir;

constexpr const char* kCollection = "001_dev_specs";
constexpr const char* kTable = "001_dev_specs_chunks";

Chunk chunk(const std::string& doc, int index, std::string text, Metadata meta = empty_metadata()) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%04d", index);
  if (!meta.contains("chunk_index")) meta["chunk_index"] = index;
  return Chunk(doc + "::chunk-" + suffix, doc, std::move(text), std::move(meta));
}

std::vector<std::string> chunk_ids(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk_id());
  return out;
}

std::vector<stores::vectordb::Row> raw_rows(const TempDir& dir) {
  return stores::vectordb::Database(dir.path()).open_table(kTable).to_rows();
}

void exec_raw(const TempDir& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / stores::vectordb::kDatabaseFileName).c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A store of width 4 holding `n` chunks of distinct documents; chunk i is the (i+1)-th nearest
// to the query {1, 0, 0, 0} and has metadata {"rank": i}.
struct RankedStore {
  TempDir dir;
  stores::LanceStore store{dir.path(), kCollection, 4};
  static Vector query() { return {1, 0, 0, 0}; }

  explicit RankedStore(int n) {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    for (int i = 0; i < n; ++i) {
      chunks.push_back(chunk("doc" + std::to_string(i), 0, "text " + std::to_string(i), Metadata{{"rank", i}}));
      float angle = 0.02f * static_cast<float>(i);
      vectors.push_back({std::cos(angle), std::sin(angle), 0, 0});
    }
    store.upsert(chunks, vectors);
  }
};

// ---- construction ----------------------------------------------------------------------

TEST(LanceStoreOpen, CreatesTheTableOnceAndNeverAsksForTheWidthOfAnExistingOne) {
  TempDir dir;
  int calls = 0;
  auto width = [&calls]() -> std::size_t {
    ++calls;
    return 3;
  };
  {
    stores::LanceStore store(dir.path() / "deep" / "data", kCollection, width);
    EXPECT_EQ(store.table_name(), kTable);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store.count_rows(), 0);
  }
  EXPECT_EQ(stores::vectordb::Database(dir.path() / "deep" / "data").open_table(kTable).dimension(), 3u);
  stores::LanceStore again(dir.path() / "deep" / "data", kCollection, width);
  EXPECT_EQ(calls, 1);
  // An existing table keeps its width whatever the configured dimension.
  stores::LanceStore other_width(dir.path() / "deep" / "data", kCollection, 8);
  EXPECT_THROW(other_width.upsert({chunk("d", 0, "x")}, {Vector(8, 1.0f)}), ValueError);
  EXPECT_NO_THROW(other_width.upsert({chunk("d", 0, "x")}, {Vector(3, 1.0f)}));
}

TEST(LanceStoreOpen, ConcurrentConstructionsShareOneNewTable) {
  TempDir dir;
  constexpr int kThreads = 6;
  std::vector<std::unique_ptr<stores::LanceStore>> stores(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        stores[static_cast<std::size_t>(i)] = std::make_unique<stores::LanceStore>(dir.path(), kCollection, 2);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  stores[0]->upsert({chunk("d", 0, "x")}, {{1, 0}});
  for (auto& s : stores) EXPECT_EQ(s->count_rows(), 1);
}

TEST(LanceStoreOpen, RefusesWidthsBelowOneAndNamesTheEngineCannotTake) {
  TempDir dir;
  EXPECT_THROW(stores::LanceStore(dir.path(), "a", 0), ValueError);
  EXPECT_THROW(stores::LanceStore(dir.path(), "b", -3), ValueError);
  EXPECT_THROW(stores::LanceStore(dir.path(), "c", [] { return 0; }), ValueError);
  EXPECT_THROW(stores::LanceStore(dir.path(), "d", []() -> std::size_t { throw RuntimeError("no model"); }),
               RuntimeError);
  EXPECT_TRUE(stores::vectordb::Database(dir.path()).table_names().empty());
  EXPECT_THROW(stores::LanceStore(dir.path(), "x\"; DROP TABLE y", 2), ValueError);
}

// ---- upsert ----------------------------------------------------------------------------

TEST(LanceStoreUpsert, LengthMismatchWritesNothing) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  try {
    store.upsert({chunk("a", 0, "x"), chunk("a", 1, "y"), chunk("a", 2, "z")}, {{1, 0}, {0, 1}});
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "chunks and embeddings length mismatch");
  }
  EXPECT_EQ(store.count_rows(), 0);
}

TEST(LanceStoreUpsert, NothingToWriteLeavesTheTableWithoutIndex) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({}, {});
  EXPECT_EQ(store.count_rows(), 0);
  EXPECT_FALSE(stores::vectordb::Database(dir.path()).open_table(kTable).has_fts_index());
}

TEST(LanceStoreUpsert, MergesOnTheChunkIdAndReplacesEveryColumn) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({chunk("a", 0, "first"), chunk("a", 1, "second")}, {{1, 0}, {0, 1}});
  store.upsert({Chunk("a::chunk-0000", "b", "replaced", Metadata{{"v", 2}})}, {{0.5f, 0.5f}});
  EXPECT_EQ(store.count_rows(), 2);
  auto rows = raw_rows(dir);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (stores::vectordb::Row{"a::chunk-0000", "b", "replaced", {0.5f, 0.5f}, "{\"v\": 2}"}));
  EXPECT_EQ(rows[1].id, "a::chunk-0001");
  EXPECT_TRUE(stores::vectordb::Database(dir.path()).open_table(kTable).has_fts_index());
}

TEST(LanceStoreUpsert, StoresMetadataAsJsonTextAndReadsItBack) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  Metadata meta = json::parse(R"({"title": "Café ☕ 𝄞", "tags": "a, b", "n": 1.5, "ok": true, "none": null,
                                  "list": [1, "x"], "z_first": 0, "a_last": {"k": "v"}})");
  store.upsert({Chunk("d::chunk-0000", "d", "text", meta)}, {{1, 0}});
  EXPECT_EQ(*raw_rows(dir)[0].metadata,
            R"({"title": "Caf\u00e9 \u2615 \ud834\udd1e", "tags": "a, b", "n": 1.5, "ok": true, "none": null, )"
            R"("list": [1, "x"], "z_first": 0, "a_last": {"k": "v"}})");
  auto hits = store.list();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(json::dump(hits[0].metadata()), json::dump(meta));  // same members in the same order
}

TEST(LanceStoreUpsert, WrongWidthFailsAndTheStoreStaysUsable) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  EXPECT_THROW(store.upsert({chunk("a", 0, "x"), chunk("b", 0, "y")}, {{1, 0}, {1, 0, 0}}), ValueError);
  EXPECT_EQ(store.count_rows(), 0);
  EXPECT_FALSE(stores::vectordb::Database(dir.path()).open_table(kTable).has_fts_index());
  store.upsert({chunk("a", 0, "x")}, {{1, 0}});
  EXPECT_EQ(chunk_ids(store.search({1, 0})), (std::vector<std::string>{"a::chunk-0000"}));
}

TEST(LanceStoreUpsert, FailedIndexBuildIsLoggedAndRowsStay) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  // Another object already holds the name the index needs.
  exec_raw(dir, std::string("CREATE TABLE \"") + kTable + "_fts\"(x)");
  LogCapture logs(LogLevel::warning);
  store.upsert({chunk("a", 0, "login text")}, {{1, 0}});
  EXPECT_EQ(store.count_rows(), 1);
  auto records = logs.from("kesto.stores.lance_store");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_TRUE(records[0].message.starts_with("FTS index creation failed — hybrid search unavailable: "))
      << records[0].message;

  logs.clear();
  auto hits = store.hybrid_search({1, 0}, "login");
  EXPECT_EQ(chunk_ids(hits), (std::vector<std::string>{"a::chunk-0000"}));
  EXPECT_NEAR(hits[0].score(), 1.0, 1e-6);
  EXPECT_TRUE(logs.contains("FTS index not found, falling back to vector-only search: "));

  // Once the obstacle is gone, the next write builds the index.
  exec_raw(dir, std::string("DROP TABLE \"") + kTable + "_fts\"");
  store.upsert({chunk("b", 0, "other")}, {{0, 1}});
  logs.clear();
  EXPECT_EQ(chunk_ids(store.hybrid_search({1, 0}, "other", SearchOptions{2, std::nullopt})),
            (std::vector<std::string>{"b::chunk-0000", "a::chunk-0000"}));
  EXPECT_TRUE(logs.records().empty());
}

// ---- search ----------------------------------------------------------------------------

TEST(LanceStoreSearch, ScoreIsTheCosineSimilarity) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({chunk("same", 0, "a"), chunk("orth", 0, "b"), chunk("opp", 0, "c")}, {{3, 0}, {0, 2}, {-1, 0}});
  auto hits = store.search({1, 0});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(chunk_ids(hits), (std::vector<std::string>{"same::chunk-0000", "orth::chunk-0000", "opp::chunk-0000"}));
  EXPECT_NEAR(hits[0].score(), 1.0, 1e-6);
  EXPECT_NEAR(hits[1].score(), 0.0, 1e-6);
  EXPECT_NEAR(hits[2].score(), -1.0, 1e-6);
  EXPECT_EQ(hits[0].doc_id(), "same");
  EXPECT_EQ(hits[0].text(), "a");
  EXPECT_EQ(hits[0].metadata(), (Metadata{{"chunk_index", 0}}));
  EXPECT_THROW(store.search({1, 0, 0}), ValueError);
  EXPECT_THROW(store.search({1, 0}, SearchOptions{-1, std::nullopt}), ValueError);
  EXPECT_TRUE(store.search({1, 0}, SearchOptions{0, std::nullopt}).empty());
}

// The fetch size is k without a filter and max(4k, 20) with one (the empty filter too), and
// the filter runs over the fetched rows only.
TEST(LanceStoreSearch, FetchSizesWithAndWithoutFilters) {
  RankedStore s(50);
  struct Case {
    int k;
    std::optional<MetadataFilter> where;
    std::vector<int> expected_ranks;
  };
  auto rank_is = [](int r) { return MetadataFilter{{"rank", r}}; };
  const std::vector<Case> cases = {
      {5, std::nullopt, {0, 1, 2, 3, 4}},
      {5, MetadataFilter::object(), {0, 1, 2, 3, 4}},
      {3, rank_is(19), {19}},   // within the 20 rows fetched
      {3, rank_is(29), {}},     // the 30th-nearest is never fetched
      {10, rank_is(35), {35}},  // 40 rows fetched for k = 10
      {10, rank_is(45), {}},
      {2, MetadataFilter{{"rank", {{"$in", {1, 3, 5, 7}}}}}, {1, 3}},
      {3, MetadataFilter{{"rank", {{"$ne", 0}}}}, {1, 2, 3}},
      {3, MetadataFilter{{"rank", {{"$gt", 0}}}}, {}},  // an unknown operator matches nothing
  };
  for (const auto& c : cases) {
    for (bool hybrid : {false, true}) {
      SearchOptions options{c.k, c.where};
      auto hits = hybrid ? s.store.hybrid_search(RankedStore::query(), "", options)
                         : s.store.search(RankedStore::query(), options);
      std::vector<int> ranks;
      for (const auto& h : hits) ranks.push_back(h.metadata()["rank"].get<int>());
      EXPECT_EQ(ranks, c.expected_ranks) << "k=" << c.k << " where=" << (c.where ? json::dump(*c.where) : "none")
                                         << (hybrid ? " hybrid" : " vector");
    }
  }
}

TEST(LanceStoreSearch, FiltersJudgeTheRowsOwnIds) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({chunk("real", 0, "x", Metadata{{"doc_id", "fake"}, {"id", "fake-id"}})}, {{1, 0}});
  EXPECT_EQ(store.search({1, 0}, {.k = 5, .where = MetadataFilter{{"doc_id", "real"}}}).size(), 1u);
  EXPECT_TRUE(store.search({1, 0}, {.k = 5, .where = MetadataFilter{{"doc_id", "fake"}}}).empty());
  EXPECT_EQ(store.search({1, 0}, {.k = 5, .where = MetadataFilter{{"id", "real::chunk-0000"}}}).size(), 1u);
  EXPECT_TRUE(store.list(ListOptions{MetadataFilter{{"id", "fake-id"}}, std::nullopt}).empty());
  // The hit itself keeps its stored metadata.
  EXPECT_EQ(store.list()[0].metadata()["doc_id"], "fake");
}

// ---- hybrid search ---------------------------------------------------------------------

TEST(LanceStoreHybrid, FallsBackToVectorSearchWithAWarningWhileThereIsNoIndex) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  LogCapture logs(LogLevel::warning);
  EXPECT_TRUE(store.hybrid_search({1, 0}, "anything").empty());
  EXPECT_TRUE(logs.contains("FTS index not found, falling back to vector-only search: "));
  EXPECT_TRUE(logs.contains("INVERTED index"));
  EXPECT_THROW(store.hybrid_search({1, 0, 0}, "x"), ValueError);  // other errors propagate
}

TEST(LanceStoreHybrid, FusesKeywordAndVectorRankings) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 4);
  store.upsert({chunk("near", 0, "general notes"), chunk("mid", 0, "more notes"),
                chunk("kw", 0, "the OAuth token refresh fails")},
               {{1, 0, 0, 0}, {0.8f, 0.6f, 0, 0}, {0, 0, 1, 0}});
  LogCapture logs(LogLevel::warning);
  auto hits = store.hybrid_search({1, 0, 0, 0}, "oauth refresh", SearchOptions{3, std::nullopt});
  EXPECT_EQ(chunk_ids(hits), (std::vector<std::string>{"kw::chunk-0000", "near::chunk-0000", "mid::chunk-0000"}));
  EXPECT_GT(hits[0].score(), hits[1].score());
  EXPECT_NEAR(hits[1].score(), 1.0 / 61, 1e-12);
  EXPECT_EQ(hits[0].metadata(), (Metadata{{"chunk_index", 0}}));
  for (const std::string& q : std::vector<std::string>{"*", "what?", "", "\"unbalanced", "a OR", "NEAR(x)", "x:y"}) {
    EXPECT_EQ(store.hybrid_search({1, 0, 0, 0}, q, SearchOptions{2, std::nullopt}).size(), 2u) << q;
  }
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(store.hybrid_search({1, 0, 0, 0}, "token", {.k = 3, .where = MetadataFilter{{"doc_id", "kw"}}}).size(), 1u);
}

// ---- list and row conversion -----------------------------------------------------------

TEST(LanceStoreList, ListsInStorageOrderWithFilterAndLimit) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({chunk("b", 0, "b0"), chunk("a", 0, "a0"), chunk("b", 1, "b1")}, {{1, 0}, {0, 1}, {1, 1}});
  store.upsert({chunk("a", 1, "a1")}, {{1, 0}});
  const std::vector<std::string> all = {"b::chunk-0000", "a::chunk-0000", "b::chunk-0001", "a::chunk-0001"};
  EXPECT_EQ(chunk_ids(store.list()), all);
  EXPECT_EQ(chunk_ids(store.list(ListOptions{std::nullopt, 0})), all);
  EXPECT_EQ(chunk_ids(store.list(ListOptions{std::nullopt, 2})),
            (std::vector<std::string>{"b::chunk-0000", "a::chunk-0000"}));
  EXPECT_EQ(chunk_ids(store.list(ListOptions{MetadataFilter{{"doc_id", "a"}}, std::nullopt})),
            (std::vector<std::string>{"a::chunk-0000", "a::chunk-0001"}));
  EXPECT_EQ(chunk_ids(store.list({.where = MetadataFilter{{"doc_id", "a"}}, .limit = 1})),
            (std::vector<std::string>{"a::chunk-0000"}));
  for (const auto& h : store.list()) EXPECT_EQ(h.score(), 0.0);
  EXPECT_THROW(store.list(ListOptions{std::nullopt, -1}), ValueError);
}

TEST(LanceStoreRows, ToHitsConvertsScoresAndMetadata) {
  auto row = [](std::optional<std::string> meta) {
    return stores::vectordb::Row{"c::chunk-0000", "c", "text", {}, std::move(meta)};
  };
  auto one = [](const std::vector<stores::vectordb::ScoredRow>& rows, bool invert) {
    return stores::LanceStore::to_hits(rows, invert);
  };
  EXPECT_NEAR(one({{row("{}"), 0.25}}, true)[0].score(), 0.75, 1e-12);
  EXPECT_EQ(one({{row("{}"), std::nullopt}}, true)[0].score(), 1.0);
  EXPECT_EQ(one({{row("{}"), std::nullopt}}, false)[0].score(), 0.0);
  EXPECT_EQ(one({{row("{}"), 0.5}}, false)[0].score(), 0.5);
  for (const auto& empty : std::vector<std::optional<std::string>>{std::nullopt, "", "null", "{}"}) {
    EXPECT_EQ(one({{row(empty), 0.0}}, false)[0].metadata(), empty_metadata());
  }
  EXPECT_THROW(one({{row("not json"), 0.0}}, false), ValueError);
  EXPECT_THROW(one({{row("[1]"), 0.0}}, false), TypeError);
  EXPECT_THROW(stores::LanceStore::to_hits({{stores::vectordb::Row{"x", std::nullopt, "t", {}, "{}"}, 0.0}}, false),
               KeyError);
  EXPECT_THROW(stores::LanceStore::to_hits({{stores::vectordb::Row{"x", "d", std::nullopt, {}, "{}"}, 0.0}}, false),
               KeyError);
  auto hits = one({{row("{\"k\": 1}"), 0.1}, {row("{}"), 0.2}}, true);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].metadata(), (Metadata{{"k", 1}}));
}

TEST(LanceStoreRows, StoredMetadataThatIsNotJsonFailsTheRead) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({chunk("a", 0, "x")}, {{1, 0}});
  exec_raw(dir, std::string("UPDATE \"") + kTable + "\" SET metadata = 'oops'");
  EXPECT_THROW(store.list(), ValueError);
  EXPECT_THROW(store.search({1, 0}), ValueError);
  EXPECT_THROW(store.export_zone(), ValueError);
  exec_raw(dir, std::string("UPDATE \"") + kTable + "\" SET metadata = NULL");
  EXPECT_EQ(store.list()[0].metadata(), empty_metadata());
}

// ---- delete_docs -----------------------------------------------------------------------

std::vector<std::string> batches_logged(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.from("kesto.stores.lance_store")) {
    if (r.message.starts_with("delete_docs: ")) out.push_back(r.message);
  }
  return out;
}

TEST(LanceStoreDelete, DeletesInBatchesOf200) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 1);
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) {
    ids.push_back("doc" + std::to_string(i));
    chunks.push_back(chunk(ids.back(), 0, "t"));
    vectors.push_back({1});
  }
  chunks.push_back(chunk("kept", 0, "t"));
  vectors.push_back({1});
  store.upsert(chunks, vectors);

  LogCapture logs(LogLevel::debug);
  EXPECT_EQ(store.delete_docs(ids), 450);
  auto batches = batches_logged(logs);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_TRUE(batches[0].starts_with("delete_docs: 200 ids from 001_dev_specs_chunks: doc_id IN ('doc0','doc1',"));
  EXPECT_NE(batches[1].find("'doc200',"), std::string::npos);
  EXPECT_TRUE(batches[2].starts_with("delete_docs: 50 ids from 001_dev_specs_chunks: doc_id IN ('doc400',"));
  EXPECT_TRUE(batches[2].ends_with("'doc449')"));
  EXPECT_EQ(chunk_ids(store.list()), (std::vector<std::string>{"kept::chunk-0000"}));
}

TEST(LanceStoreDelete, CountsIdsRequested) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 1);
  store.upsert({chunk("a", 0, "t"), chunk("a", 1, "t"), chunk("O'Neil", 0, "t")}, {{1}, {1}, {1}});
  LogCapture logs(LogLevel::debug);
  EXPECT_EQ(store.delete_docs(std::vector<std::string>{}), 0);
  EXPECT_TRUE(batches_logged(logs).empty());
  EXPECT_EQ(store.delete_docs(std::vector<std::string>{"a", "a"}), 2);
  EXPECT_EQ(batches_logged(logs).back(), "delete_docs: 2 ids from 001_dev_specs_chunks: doc_id IN ('a','a')");
  EXPECT_EQ(store.delete_docs("O'Neil"), 1);
  EXPECT_EQ(batches_logged(logs).back(), "delete_docs: 1 ids from 001_dev_specs_chunks: doc_id IN ('O''Neil')");
  EXPECT_EQ(store.delete_docs(std::vector<std::string>{"missing", "my doc"}), 2);
  EXPECT_EQ(store.count_rows(), 0);
}

TEST(LanceStoreDelete, AcceptsEveryIdTheLoadersProduce) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 1);
  std::string long_id;
  for (int i = 0; i < 256; ++i) long_id += "é";  // 256 characters, 512 bytes
  const std::vector<std::string> ids = {"src/routes/+page.svelte",
                                        "app/[id].tsx",
                                        "app/(group)/@slot/~x,y.ts",
                                        "docs/päätös.md",
                                        "ADR:12",
                                        "O'Neil",
                                        "my doc",
                                        "C:\\windows\\path.md",
                                        "x') OR 1=1 --",
                                        "日本語/ファイル.md",
                                        "a::chunk",
                                        "a::chunk-x1",
                                        long_id};
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;
  for (const auto& id : ids) {
    chunks.push_back(chunk(id, 0, "t"));
    vectors.push_back({1});
  }
  chunks.push_back(chunk("kept", 0, "t"));
  vectors.push_back({1});
  store.upsert(chunks, vectors);
  EXPECT_EQ(store.delete_docs(ids), static_cast<std::int64_t>(ids.size()));
  EXPECT_EQ(chunk_ids(store.list()), (std::vector<std::string>{"kept::chunk-0000"}));
}

TEST(LanceStoreDelete, RefusesBadIdsBeforeDeletingAnything) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 1);
  store.upsert({chunk("good", 0, "t")}, {{1}});
  struct Case {
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "invalid doc_id in delete_docs: ''"},
      {std::string(stores::kMaxDocIdLength + 1, 'a'),
       "invalid doc_id in delete_docs: '" + std::string(stores::kMaxDocIdLength + 1, 'a') + "'"},
      {"x::chunk-0000", "invalid doc_id in delete_docs: 'x::chunk-0000'"},
      {"x::chunk-12345", "invalid doc_id in delete_docs: 'x::chunk-12345'"},
      {"a\n", "invalid doc_id in delete_docs: 'a\\n'"},
      {"a\tb", "invalid doc_id in delete_docs: 'a\\tb'"},
      {std::string("a\0b", 3), "invalid doc_id in delete_docs: 'a\\x00b'"},
      {"a\x7f", "invalid doc_id in delete_docs: 'a\\x7f'"},
      {"a\u0085", "invalid doc_id in delete_docs: 'a\\x85'"},
  };
  for (const auto& c : cases) {
    try {
      store.delete_docs(std::vector<std::string>{"good", c.id});
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    store.delete_docs("it's\n");
    ADD_FAILURE() << "accepted a line break";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid doc_id in delete_docs: \"it's\\n\"");
  }
  EXPECT_THROW(store.delete_docs(std::string("\xff\xfe")), ValueError);
  EXPECT_EQ(store.count_rows(), 1);
}

// ---- clear_zone ------------------------------------------------------------------------

TEST(LanceStoreClear, EmptiesTheTableAndKeepsItsIndex) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.clear_zone();  // an empty table stays as it is
  EXPECT_EQ(store.count_rows(), 0);
  store.upsert({chunk("a", 0, "alpha"), chunk("b", 0, "beta")}, {{1, 0}, {0, 1}});
  store.clear_zone();
  EXPECT_EQ(store.count_rows(), 0);
  EXPECT_TRUE(store.search({1, 0}).empty());
  stores::vectordb::Database db(dir.path());
  EXPECT_TRUE(db.open_table(kTable).has_fts_index());
  LogCapture logs(LogLevel::warning);
  EXPECT_TRUE(store.hybrid_search({1, 0}, "alpha").empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST(LanceStoreClear, RecreatesTheTableWhenTheDeleteFails) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({chunk("a", 0, "alpha")}, {{1, 0}});
  exec_raw(dir, std::string("CREATE TRIGGER no_delete BEFORE DELETE ON \"") + kTable +
                    "\" BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
  store.clear_zone();
  EXPECT_EQ(store.count_rows(), 0);
  stores::vectordb::Database db(dir.path());
  EXPECT_EQ(db.open_table(kTable).dimension(), 2u);
  EXPECT_FALSE(db.open_table(kTable).has_fts_index());
  store.upsert({chunk("b", 0, "beta")}, {{0, 1}});  // writes work again, the trigger is gone
  EXPECT_EQ(store.count_rows(), 1);
}

TEST(LanceStoreClear, NeverReportsSuccessWhenRowsRemain) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({chunk("a", 0, "alpha")}, {{1, 0}});
  // Both the delete and the drop fail: the table keeps its rows.
  exec_raw(dir, std::string("CREATE TRIGGER no_delete BEFORE DELETE ON \"") + kTable +
                    "\" BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
  exec_raw(dir,
           "CREATE TRIGGER no_drop BEFORE DELETE ON _kesto_tables BEGIN SELECT RAISE(ABORT, 'drops refused'); END");
  try {
    store.clear_zone();
    FAIL() << "clear_zone reported success";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("deletes refused"), std::string::npos) << e.what();
  }
  EXPECT_EQ(store.count_rows(), 1);
  EXPECT_EQ(store.search({1, 0}).size(), 1u);  // the store still works
}

// ---- zone bundles ----------------------------------------------------------------------

TEST(LanceStoreZone, ExportOfAnEmptyTable) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  ZoneBundle bundle = store.export_zone();
  EXPECT_EQ(bundle, ZoneBundle{});
  EXPECT_EQ(json::dump(bundle.to_value()), R"({"ids": [], "embeddings": [], "documents": [], "metadatas": []})");
}

TEST(LanceStoreZone, ExportPutsTheDocumentIdIntoTheMetadata) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({Chunk("D1::chunk-0000", "D1", "one"),
                Chunk("D2::chunk-0000", "D2", "two", Metadata{{"a", 1}, {"doc_id", "stale"}, {"b", 2}})},
               {{0.1f, 0.2f}, {1, 0}});
  exec_raw(dir, std::string("INSERT INTO \"") + kTable +
                    "\"(id, doc_id, text, vector, metadata) VALUES ('D3::chunk-0000', 'D3', 'three', NULL, '')");
  ZoneBundle bundle = store.export_zone();
  EXPECT_EQ(bundle.ids, (std::vector<std::string>{"D1::chunk-0000", "D2::chunk-0000", "D3::chunk-0000"}));
  EXPECT_EQ(bundle.documents, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(bundle.embeddings[0], (Vector{0.1f, 0.2f}));
  EXPECT_EQ(json::dump(bundle.metadatas[0]), R"({"doc_id": "D1"})");
  EXPECT_EQ(json::dump(bundle.metadatas[1]), R"({"a": 1, "doc_id": "D2", "b": 2})");
  EXPECT_EQ(json::dump(bundle.metadatas[2]), R"({"doc_id": "D3"})");
  // Exported numbers are the stored single-precision values.
  EXPECT_EQ(bundle.to_value()["embeddings"][0][0].get<double>(), static_cast<double>(0.1f));
}

TEST(LanceStoreZone, ExportClearImportGivesTheSameZoneWithoutEmbedding) {
  TempDir dir;
  int width_calls = 0;
  stores::LanceStore store(dir.path(), kCollection, [&]() -> std::size_t {
    ++width_calls;
    return 3;
  });
  store.upsert({chunk("a", 0, "alpha text", Metadata{{"title", "Ä"}, {"n", 1.5}}), chunk("a", 1, "more alpha"),
                chunk("b", 0, "beta", Metadata{{"list", {1, 2}}})},
               {{1, 0, 0}, {0.5f, 0.5f, 0}, {0, 0, 1}});
  ZoneBundle before = store.export_zone();
  // Through the bundle's JSON form, as a snapshot file would carry it.
  std::string serialised = json::dump(before.to_value());
  store.clear_zone();
  EXPECT_EQ(store.count_rows(), 0);
  store.import_zone(ZoneBundle::from_value(json::parse(serialised)));
  EXPECT_EQ(store.export_zone(), before);
  EXPECT_EQ(json::dump(store.export_zone().to_value()), serialised);
  EXPECT_EQ(width_calls, 1);
  EXPECT_EQ(chunk_ids(store.hybrid_search({0, 0, 1}, "alpha", SearchOptions{3, std::nullopt})),
            (std::vector<std::string>{"a::chunk-0000", "a::chunk-0001", "b::chunk-0000"}));
  EXPECT_EQ(store.list(ListOptions{MetadataFilter{{"doc_id", "b"}}, std::nullopt}).size(), 1u);
}

TEST(LanceStoreZone, ImportMergesAndReplacesRowsWhole) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  store.upsert({chunk("keep", 0, "kept"), chunk("swap", 0, "old", Metadata{{"old", true}})}, {{1, 0}, {1, 0}});
  ZoneBundle bundle;
  bundle.ids = {"swap::chunk-0000", "new::chunk-0000", "num::chunk-0000", "nometa::chunk-0000", "nulldoc::chunk-0000"};
  bundle.embeddings = {{0, 1}, {1, 1}, {1, 0}, {1, 0}, {1, 0}};
  bundle.documents = {"fresh", "added", "seven", "bare", "nulldoc"};
  bundle.metadatas = {Metadata{{"doc_id", "swapped"}, {"x", 1}}, Metadata{{"doc_id", "new"}}, Metadata{{"doc_id", 7}},
                      Value(), Metadata{{"doc_id", nullptr}}};
  store.import_zone(bundle);
  auto rows = raw_rows(dir);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].id, "keep::chunk-0000");
  EXPECT_EQ(rows[1], (stores::vectordb::Row{"swap::chunk-0000", "swapped", "fresh", {0, 1}, "{\"x\": 1}"}));
  EXPECT_EQ(rows[2].metadata, "{}");
  EXPECT_EQ(rows[3].doc_id, "7");
  EXPECT_EQ(rows[4].doc_id, "");
  EXPECT_EQ(rows[4].metadata, "{}");
  EXPECT_EQ(rows[5].doc_id, "None");
}

TEST(LanceStoreZone, ImportRefusesUnevenListsAndWritesNothing) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  ZoneBundle empty_ids;
  empty_ids.embeddings = {{1, 0}};
  empty_ids.documents = {"x"};
  store.import_zone(empty_ids);
  EXPECT_EQ(store.count_rows(), 0);
  EXPECT_FALSE(stores::vectordb::Database(dir.path()).open_table(kTable).has_fts_index());

  ZoneBundle base;
  base.ids = {"a", "b", "c"};
  base.embeddings = {{1, 0}, {1, 0}, {1, 0}};
  base.documents = {"x", "y", "z"};
  base.metadatas = {Value(), Value(), Value()};
  struct Case {
    int position;
    std::function<void(ZoneBundle&)> spoil;
  };
  const std::vector<Case> cases = {
      {2, [](ZoneBundle& b) { b.embeddings.pop_back(); }},
      {3, [](ZoneBundle& b) { b.documents.push_back("extra"); }},
      {4, [](ZoneBundle& b) { b.metadatas.clear(); }},
  };
  for (const auto& c : cases) {
    ZoneBundle b = base;
    c.spoil(b);
    try {
      store.import_zone(b);
      ADD_FAILURE() << "accepted uneven list " << c.position;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("list " + std::to_string(c.position)), std::string::npos) << e.what();
    }
  }
  ZoneBundle not_a_map = base;
  not_a_map.metadatas[2] = Value::array();
  EXPECT_THROW(store.import_zone(not_a_map), TypeError);
  ZoneBundle wrong_width = base;
  wrong_width.embeddings[1] = {1, 0, 0};
  EXPECT_THROW(store.import_zone(wrong_width), ValueError);
  EXPECT_EQ(store.count_rows(), 0);
}

// ---- open-existing mode ----------------------------------------------------------------

TEST(LanceStoreOpenExisting, NeverCreatesATableOfAGuessedWidth) {
  TempDir dir;
  auto store = stores::LanceStore::open_existing(dir.path(), kCollection);
  EXPECT_EQ(store->export_zone(), ZoneBundle{});
  store->clear_zone();
  EXPECT_TRUE(store->list().empty());
  EXPECT_TRUE(store->search({1, 0, 0}).empty());
  EXPECT_EQ(store->delete_docs("a"), 1);
  EXPECT_EQ(store->count_rows(), 0);
  EXPECT_FALSE(stores::vectordb::Database(dir.path()).has_table(kTable));

  // A restore creates the table with the width of the bundle's vectors.
  ZoneBundle bundle;
  bundle.ids = {"a::chunk-0000"};
  bundle.embeddings = {{1, 0, 0, 0, 0}};
  bundle.documents = {"alpha"};
  bundle.metadatas = {Metadata{{"doc_id", "a"}}};
  store->import_zone(bundle);
  EXPECT_EQ(stores::vectordb::Database(dir.path()).open_table(kTable).dimension(), 5u);
  EXPECT_EQ(store->export_zone(), bundle);

  // A first write creates the table with the width of its vectors.
  auto writer = stores::LanceStore::open_existing(dir.path(), "003_dev_code");
  writer->upsert({chunk("w", 0, "t")}, {{1, 0, 0}});
  EXPECT_EQ(stores::vectordb::Database(dir.path()).open_table("003_dev_code_chunks").dimension(), 3u);
  EXPECT_EQ(writer->search({1, 0, 0}).size(), 1u);

  // A table created by someone else after opening is found.
  auto late = stores::LanceStore::open_existing(dir.path(), "002_dev_bugs");
  stores::LanceStore creator(dir.path(), "002_dev_bugs", 2);
  creator.upsert({chunk("x", 0, "t")}, {{1, 0}});
  EXPECT_EQ(late->count_rows(), 1);
  late->clear_zone();
  EXPECT_EQ(creator.count_rows(), 0);
}

// ---- several stores, threads and processes ----------------------------------------------

TEST(LanceStoreSharing, AnotherStoreSeesWritesAtOnce) {
  TempDir dir;
  stores::LanceStore writer(dir.path(), kCollection, 2);
  stores::LanceStore reader(dir.path(), kCollection, 2);
  EXPECT_TRUE(reader.search({1, 0}).empty());
  writer.upsert({chunk("a", 0, "alpha")}, {{1, 0}});
  EXPECT_EQ(chunk_ids(reader.hybrid_search({1, 0}, "alpha")), (std::vector<std::string>{"a::chunk-0000"}));
  writer.delete_docs("a");
  EXPECT_TRUE(reader.search({1, 0}).empty());
}

TEST(LanceStoreSharing, AnotherProcessSeesWritesAtOnce) {
  TempDir dir;
  // The child starts before this process opens the database and writes only when told to.
  testing::HeldChild child([&] {
    stores::LanceStore writer(dir.path(), kCollection, 2);
    writer.upsert({chunk("child", 0, "written by the child")}, {{1, 0}});
  });
  stores::LanceStore reader(dir.path(), kCollection, 2);
  EXPECT_TRUE(reader.search({1, 0}).empty());  // the reader has looked at the empty table
  ASSERT_EQ(child.release_and_wait(), 0);
  EXPECT_EQ(chunk_ids(reader.search({1, 0})), (std::vector<std::string>{"child::chunk-0000"}));
  EXPECT_EQ(chunk_ids(reader.hybrid_search({1, 0}, "child")), (std::vector<std::string>{"child::chunk-0000"}));
}

TEST(LanceStoreSharing, ThreadsMayShareOneStore) {
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 2);
  constexpr int kWriters = 4;
  constexpr int kBatches = 10;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      try {
        for (int b = 0; b < kBatches; ++b) {
          std::string doc = "w" + std::to_string(w) + "b" + std::to_string(b);
          store.upsert({chunk(doc, 0, "text"), chunk(doc, 1, "text")}, {{1, 0}, {0, 1}});
          store.hybrid_search({1, 0}, "text", SearchOptions{3, std::nullopt});
          store.list(ListOptions{std::nullopt, 2});
        }
      } catch (...) {
        ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(store.count_rows(), kWriters * kBatches * 2);
}

// ---- a store file that goes away under an open store --------------------------------------

// A write into a database file that was unlinked or renamed over would vanish when the process
// ends; the store refuses it and names the file instead.
TEST(LanceStoreFileIdentity, WriteAfterTheFileWasRemovedOrReplacedFails) {
  namespace stdfs = std::filesystem;
  struct Case {
    const char* name;
    void (*swap)(const stdfs::path& store, const stdfs::path& other);
  };
  const std::vector<Case> cases = {
      {"removed",
       [](const stdfs::path& store, const stdfs::path&) {
         for (const char* suffix : {"", "-wal", "-shm"}) {
           stdfs::remove(store / (std::string(stores::vectordb::kDatabaseFileName) + suffix));
         }
       }},
      {"replaced by another store's file",
       [](const stdfs::path& store, const stdfs::path& other) {
         stdfs::rename(other / stores::vectordb::kDatabaseFileName, store / stores::vectordb::kDatabaseFileName);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir other;
    stores::LanceStore store(dir.path(), kCollection, 4);
    store.upsert({chunk("US-1042", 0, "Offline sync for field inspections")}, {{1, 0, 0, 0}});
    {
      stores::LanceStore elsewhere(other.path(), "002_dev_specs", 4);
      elsewhere.upsert({chunk("ADR-007", 0, "Outbox keeps the order")}, {{0, 1, 0, 0}});
    }
    c.swap(dir.path(), other.path());
    const std::string file = (dir.path() / stores::vectordb::kDatabaseFileName).string();
    try {
      store.upsert({chunk("BUG-2291", 0, "Crash when the tunnel drops the link")}, {{0, 0, 1, 0}});
      ADD_FAILURE() << "the write into a file no longer at its path was reported as done";
    } catch (const stores::vectordb::EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("removed or replaced"), std::string::npos) << e.what();
    }
    EXPECT_THROW(store.clear_zone(), Error);
  }
}

}  // namespace
}  // namespace kesto
