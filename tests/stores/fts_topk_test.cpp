#include "kesto/stores/fts_topk.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kesto/stores/vector_engine.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace kesto::stores::vectordb {
namespace {

using kesto::testing::TempDir;

// Words of several kinds: a few very common ones, a long tail, non-ASCII spellings that the
// tokenizer folds (or does not), and words that the tokenizer splits into phrases.
const std::vector<std::string> kCommon = {"the", "service", "Fehler", "ошибка", "export"};
const std::vector<std::string> kTail = {
    "ingest", "retry",    "timeout", "Größe",   "straße",     "café",      "naïve",     "données",
    "über",   "ÜBER",     "日本語",  "検索",    "US-1042",    "BUG-2291",  "ADR-007",   "auth_token",
    "e-mail", "re-index", "v2.3.1",  "TLS",     "tls",        "o'brien",   "say\"hi\"", "x",
    "queue",  "Queue",    "backoff", "latency", "p99",        "shard",     "Ελληνικά",  "köln",
    "Köln",   "emoji😀ok", "naive",   "cafe",    "snake_case", "CamelCase", "ø",         "Ärger"};

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class Corpus {
 public:
  explicit Corpus(unsigned seed) : gen_(seed) {}

  std::string word() {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(gen_) < 0.35) return pick(kCommon);
    // A long tail: low indexes far more often than high ones.
    double r = std::pow(u(gen_), 2.5);
    return kTail[static_cast<std::size_t>(r * static_cast<double>(kTail.size())) % kTail.size()];
  }

  std::string text(int min_words, int max_words) {
    std::uniform_int_distribution<int> n(min_words, max_words);
    std::uniform_int_distribution<int> sep(0, 9);
    std::string out;
    int count = n(gen_);
    for (int i = 0; i < count; ++i) {
      if (i) {
        int s = sep(gen_);
        out += s == 0 ? ", " : s == 1 ? " — " : s == 2 ? ".\n" : " ";
      }
      out += word();
    }
    return out;
  }

  // A query as a user types it: one to five words, sometimes repeated or in other case, joined
  // into phrases by a hyphen, with stray punctuation and white space, or a word no row holds.
  std::string query() {
    std::uniform_int_distribution<int> n(1, 5);
    std::uniform_int_distribution<int> kind(0, 11);
    std::string out;
    std::string last = word();
    int count = n(gen_);
    for (int i = 0; i < count; ++i) {
      if (i) out += kind(gen_) == 0 ? "\t " : " ";
      switch (kind(gen_)) {
        case 0:
          out += "nowhere";
          break;
        case 1:
          out += "—";
          break;
        case 2:
          out += word() + "-" + word();
          break;
        case 3:
          out += ascii_upper(word());
          break;
        case 4:
          out += last;
          break;
        case 5:
          out += "\"" + word() + " " + word() + "\"";
          break;
        default:
          last = word();
          out += last;
      }
    }
    return out;
  }

  std::mt19937& gen() { return gen_; }

 private:
  const std::string& pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(gen_)];
  }
  std::mt19937 gen_;
};

constexpr const char* kTable = "chunks";
constexpr const char* kFtsTable = "chunks_fts";

struct Store {
  TempDir dir;
  Database db{dir.path()};
  Table table = db.create_table(kTable, 2);
  std::unique_ptr<sqlite::Connection> reader;

  Store() {
    table.create_fts_index();
    reader = std::make_unique<sqlite::Connection>(dir.path() / kDatabaseFileName,
                                                  sqlite::OpenOptions{.mode = sqlite::OpenMode::read_only});
  }

  std::int64_t generation() {
    sqlite::Statement st(*reader, "SELECT gen FROM _kesto_tables WHERE name = ?");
    st.bind(1, std::string_view(kTable));
    EXPECT_TRUE(st.step());
    return st.int64(0);
  }

  void fill(Corpus& corpus, int count, int min_words, int max_words, const std::string& prefix = "c") {
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) {
      std::string id = prefix + std::to_string(i);
      std::optional<std::string> text;
      // Rows without text and with an empty text count as rows of the index all the same.
      if (i % 97 != 13) text = i % 89 == 5 ? std::string() : corpus.text(min_words, max_words);
      rows.push_back(Row{id, "doc-" + std::to_string(i / 4), text, {1.0f, 0.0f}, std::string("{}")});
    }
    table.merge_insert(rows);
  }

  // Both rankings of `query` at `limit`; fails the test where they differ. True when the
  // ranking found anything.
  bool same_ranking(const std::string& query, std::size_t limit) {
    const std::string expression = fts_match_expression(query);
    if (expression.empty()) return false;
    sqlite::Transaction tx(*reader, sqlite::Transaction::Kind::deferred);
    const std::int64_t gen = generation();
    auto exact = full_text_ranking_exact(*reader, kFtsTable, expression, limit);
    auto fast = full_text_top_k(*reader, kFtsTable, gen, expression, limit);
    EXPECT_EQ(fast.size(), exact.size()) << query << " limit " << limit;
    for (std::size_t i = 0; i < std::min(fast.size(), exact.size()); ++i) {
      EXPECT_EQ(fast[i].rowid, exact[i].rowid) << query << " limit " << limit << " at " << i;
      EXPECT_LE(std::abs(fast[i].bm25 - exact[i].bm25), 1e-9 * std::abs(exact[i].bm25))
          << query << " limit " << limit << " at " << i << ": " << fast[i].bm25 << " vs " << exact[i].bm25;
    }
    tx.commit();
    return !exact.empty();
  }
};

TEST(FullTextTopK, RanksAsTheIndexDoesOverRandomCorpora) {
  struct Shape {
    unsigned seed;
    int rows;
    int min_words;
    int max_words;
  };
  for (const Shape& shape : {Shape{1, 1500, 1, 60}, Shape{2, 400, 20, 200}, Shape{3, 900, 1, 4}}) {
    SCOPED_TRACE("seed " + std::to_string(shape.seed));
    Store store;
    Corpus corpus(shape.seed);
    store.fill(corpus, shape.rows, shape.min_words, shape.max_words);
    int found = 0;
    for (int q = 0; q < 80; ++q) {
      const std::string query = corpus.query();
      for (std::size_t limit :
           {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{100}, std::size_t{100000}}) {
        if (store.same_ranking(query, limit)) ++found;
      }
    }
    // The comparison means something only when most queries find rows.
    EXPECT_GT(found, 200);
  }
}

TEST(FullTextTopK, KeepsTheIndexOrderAmongEqualScores) {
  // Every row holds each of its words once and has the same length, so whole runs of rows
  // score the same and only the order among equals tells the two rankings apart.
  Store store;
  std::vector<Row> rows;
  const std::vector<std::string> texts = {"alpha beta gamma", "beta gamma alpha", "gamma delta alpha",
                                          "delta alpha beta", "beta beta gamma"};
  for (int i = 0; i < 600; ++i) {
    rows.push_back(
        Row{"r" + std::to_string(i), "doc", texts[static_cast<std::size_t>(i * 7 % 5)], {1.0f, 0.0f}, std::nullopt});
  }
  store.table.merge_insert(rows);
  for (const std::string query :
       {"alpha", "beta", "alpha beta", "delta gamma", "beta alpha gamma delta", "gamma-alpha"}) {
    for (std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{50}, std::size_t{599}, std::size_t{1000}}) {
      EXPECT_TRUE(store.same_ranking(query, limit)) << query;
    }
  }
}

TEST(FullTextTopK, APairOfWordsTiedAcrossRowsKeepsTheLowerRowid) {
  // "alpha" and "beta" are held by as many rows each, so they weigh the same, and every row has
  // four words. The first row holds alpha once and beta twice, the second alpha twice and beta
  // once: the same score. The second row leads the alpha list and a beta-only row leads the
  // beta list, so the first row is met only after the second; it still ranks first.
  Store store;
  std::vector<std::string> texts = {"alpha beta beta pad", "alpha alpha beta pad", "beta beta beta pad",
                                    "alpha pad pad pad"};
  for (int i = 0; i < 10; ++i) texts.push_back("pad pad pad pad");
  std::vector<Row> rows;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rows.push_back(Row{"t" + std::to_string(i), "doc", texts[i], {1.0f, 0.0f}, std::nullopt});
  }
  store.table.merge_insert(rows);
  for (std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    EXPECT_TRUE(store.same_ranking("alpha beta", limit));
    EXPECT_TRUE(store.same_ranking("beta alpha", limit));
  }
}

TEST(FullTextTopK, RowsOfDifferentCountsAndLengthsWithOneScoreGoByRowid) {
  // With an average length of three words, a row of one word holding "zeta" once and a row of
  // three words holding it twice get the very same score.
  Store store;
  const std::vector<std::string> texts = {"zeta", "zeta zeta pad", "zeta", "pad pad pad pad pad pad pad"};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rows.push_back(Row{"z" + std::to_string(i), "doc", texts[i], {1.0f, 0.0f}, std::nullopt});
  }
  store.table.merge_insert(rows);
  for (std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    EXPECT_TRUE(store.same_ranking("zeta", limit));
  }
}

TEST(FullTextTopK, FollowsEveryWriteOfTheTable) {
  Store store;
  Corpus corpus(11);
  store.fill(corpus, 600, 3, 40);
  const std::vector<std::string> queries = {"service",       "the export",  "zebra",  "Fehler ошибка",
                                            "zebra service", "straße café", "US-1042"};
  auto all_same = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const auto& q : queries) {
      for (std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{40}}) store.same_ranking(q, limit);
    }
  };
  all_same("initial");
  const std::int64_t before = store.generation();

  // New rows whose words take the top places, and rows replaced under their id.
  store.table.merge_insert({Row{"z1", "doc-z", "zebra zebra zebra service", {1, 0}, std::nullopt},
                            Row{"c3", "doc-0", "zebra the the the", {1, 0}, std::nullopt},
                            Row{"c4", "doc-1", std::nullopt, {1, 0}, std::nullopt}});
  EXPECT_NE(store.generation(), before);
  all_same("after merge_insert");
  {
    const std::string expression = fts_match_expression("zebra");
    auto top = full_text_top_k(*store.reader, kFtsTable, store.generation(), expression, 1);
    ASSERT_EQ(top.size(), 1u);
    sqlite::Statement st(*store.reader, "SELECT id FROM chunks WHERE rowid = ?");
    st.bind(1, top[0].rowid);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "z1");
  }
  store.table.delete_doc_ids({"doc-z", "doc-2", "doc-3"});
  all_same("after delete_doc_ids");
  store.table.replace_doc_ids({"doc-5", "doc-6"}, {Row{"n1", "doc-5", "zebra service café", {1, 0}, std::nullopt},
                                                   Row{"n2", "doc-6", "Straße straße ошибка", {1, 0}, std::nullopt}});
  all_same("after replace_doc_ids");
  store.table.delete_all();
  all_same("after delete_all");
  store.fill(corpus, 300, 1, 30, "again");
  all_same("after refilling");
}

TEST(FullTextTopK, RanksOtherExpressionsAsTheIndexDoes) {
  Store store;
  Corpus corpus(5);
  store.fill(corpus, 300, 2, 30);
  for (const std::string expression :
       {"serv*", "the AND export", "NEAR(the export)", "\"the\" \"export\"", "\"the\" OR \"export\" OR \"Fehler\""}) {
    sqlite::Transaction tx(*store.reader, sqlite::Transaction::Kind::deferred);
    auto exact = full_text_ranking_exact(*store.reader, kFtsTable, expression, 10);
    auto fast = full_text_top_k(*store.reader, kFtsTable, store.generation(), expression, 10);
    EXPECT_EQ(fast, exact) << expression;
  }
}

TEST(FullTextTopK, StaysExactWhileTablesComeAndGoFromTheCache) {
  // More tables than the cache keeps: the earliest are dropped and read again when asked.
  TempDir dir;
  Database db(dir.path());
  auto reader = std::make_unique<sqlite::Connection>(dir.path() / kDatabaseFileName,
                                                     sqlite::OpenOptions{.mode = sqlite::OpenMode::read_only});
  Corpus corpus(21);
  const int tables = 80;
  for (int t = 0; t < tables; ++t) {
    Table table = db.create_table("axis_" + std::to_string(t), 2);
    table.create_fts_index();
    std::vector<Row> rows;
    for (int i = 0; i < 12; ++i) {
      rows.push_back(Row{"r" + std::to_string(i), "doc", corpus.text(2, 12), {1.0f, 0.0f}, std::nullopt});
    }
    table.merge_insert(rows);
  }
  const std::string expression = fts_match_expression("the service Fehler straße");
  for (int round = 0; round < 2; ++round) {
    for (int t = 0; t < tables; ++t) {
      const std::string name = "axis_" + std::to_string(t);
      sqlite::Statement st(*reader, "SELECT gen FROM _kesto_tables WHERE name = ?");
      st.bind(1, std::string_view(name));
      ASSERT_TRUE(st.step());
      const std::int64_t gen = st.int64(0);
      EXPECT_EQ(full_text_top_k(*reader, name + "_fts", gen, expression, 5),
                full_text_ranking_exact(*reader, name + "_fts", expression, 5))
          << name << " round " << round;
    }
  }
}

TEST(FullTextTopK, ReadersOnTheirOwnConnectionsRankWhileAWriterWrites) {
  Store store;
  Corpus corpus(31);
  store.fill(corpus, 400, 3, 30);
  std::vector<std::string> queries;
  while (queries.size() < 12) {
    std::string expression = fts_match_expression(corpus.query());
    if (!expression.empty()) queries.push_back(expression);
  }
  std::atomic<bool> writing{true};
  std::atomic<int> mismatches{0};
  std::atomic<int> ranked{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      sqlite::Connection own(store.dir.path() / kDatabaseFileName,
                             sqlite::OpenOptions{.mode = sqlite::OpenMode::read_only});
      std::size_t q = static_cast<std::size_t>(r);
      while (writing || ranked < 200) {
        const std::string& expression = queries[q++ % queries.size()];
        sqlite::Transaction tx(own, sqlite::Transaction::Kind::deferred);
        sqlite::Statement st(own, "SELECT gen FROM _kesto_tables WHERE name = 'chunks'");
        st.step();
        const std::int64_t gen = st.int64(0);
        if (full_text_top_k(own, kFtsTable, gen, expression, 8) !=
            full_text_ranking_exact(own, kFtsTable, expression, 8)) {
          ++mismatches;
        }
        ++ranked;
      }
    });
  }
  for (int w = 0; w < 30; ++w) {
    store.table.merge_insert({Row{"w" + std::to_string(w), "doc-w", corpus.text(2, 20), {1, 0}, std::nullopt}});
    if (w % 5 == 4) store.table.delete_doc_ids({"doc-" + std::to_string(w)});
  }
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GE(ranked.load(), 200);
}

TEST(FullTextTopK, HybridSearchSeesAnotherConnectionsWrite) {
  TempDir dir;
  Database first(dir.path());
  Table table = first.create_table("notes", 2);
  table.create_fts_index();
  std::vector<Row> rows;
  for (int i = 0; i < 50; ++i) {
    rows.push_back(
        Row{"n" + std::to_string(i), "doc", "retry backoff for the export queue", {1.0f, 0.0f}, std::nullopt});
  }
  table.merge_insert(rows);
  // Warms the word lists of the first connection.
  auto before = table.hybrid_search({1.0f, 0.0f}, "zebra export", 5);
  for (const auto& hit : before) EXPECT_NE(hit.row.id, "late");

  Database second(dir.path());
  second.open_table("notes").merge_insert({Row{"late", "doc2", "zebra zebra", {0.0f, 1.0f}, std::nullopt}});
  auto after = table.hybrid_search({1.0f, 0.0f}, "zebra export", 5);
  bool seen = false;
  for (const auto& hit : after) seen = seen || hit.row.id == "late";
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace kesto::stores::vectordb

// The full-text top k carried across writes: after random inserts, replacements and deletes
// (small ones whose word lists are brought up to date, large ones and clears that read them
// again, writes of this Database, of a second Database over the same file and of another
// process), every query ranks exactly as the index itself does: the same rows, in the same
// order, with the same scores.
namespace kesto::stores::vectordb {
namespace {
namespace carry_tests {

using kesto::testing::TempDir;

constexpr const char* kTable = "031_dev_bugs_chunks";
constexpr const char* kFtsTable = "031_dev_bugs_chunks_fts";

// A few words in most rows, a tail in a handful, spellings the tokenizer folds and splits.
const std::vector<std::string> kWords = {
    "the",  "service", "Fehler",   "ошибка",  "export",  "retry",  "timeout",  "Größe",   "straße", "café",
    "über", "ÜBER",    "BUG-2291", "US-1042", "ADR-007", "e-mail", "re-index", "v2.3.1",  "TLS",    "köln",
    "Köln", "queue",   "backoff",  "p99",     "shard",   "日本語", "Ελληνικά", "latency", "naïve",  "ingest"};

class Writes {
 public:
  explicit Writes(unsigned seed) : gen_(seed) {}

  std::string text() {
    std::uniform_int_distribution<int> n(1, 30);
    std::string out;
    for (int i = n(gen_); i > 0; --i) {
      if (!out.empty()) out += pick(0, 3) == 0 ? ", " : " ";
      out += word();
    }
    return out;
  }

  std::string word() {
    // Low indexes far more often than high ones.
    std::uniform_real_distribution<double> u(0, 1);
    return kWords[static_cast<std::size_t>(std::pow(u(gen_), 2.2) * static_cast<double>(kWords.size())) %
                  kWords.size()];
  }

  std::string query() {
    std::string out = word();
    for (int i = pick(0, 2); i > 0; --i) out += (pick(0, 4) == 0 ? "-" : " ") + word();
    return out;
  }

  Row row(int n) {
    std::optional<std::string> t;
    if (pick(0, 40) != 0) t = pick(0, 30) == 0 ? std::string() : text();
    return Row{"bugs/BUG-" + std::to_string(2000 + n) + ".md::chunk-0000",
               "bugs/BUG-" + std::to_string(2000 + n) + ".md",
               t,
               {1.0f, 0.0f},
               std::string("{\"chunk_index\": 0}")};
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }

 private:
  std::mt19937 gen_;
};

struct Reader {
  std::unique_ptr<sqlite::Connection> db;

  explicit Reader(const TempDir& dir)
      : db(std::make_unique<sqlite::Connection>(dir.path() / kDatabaseFileName,
                                                sqlite::OpenOptions{.mode = sqlite::OpenMode::read_only})) {}

  std::int64_t generation() {
    sqlite::Statement st(*db, "SELECT gen FROM _kesto_tables WHERE name = ?");
    st.bind(1, std::string_view(kTable));
    EXPECT_TRUE(st.step());
    return st.int64(0);
  }

  // Fails the test where the two rankings of `query` differ; the number of rows found.
  std::size_t same_ranking(const std::string& query, std::size_t limit) {
    const std::string expression = fts_match_expression(query);
    sqlite::Transaction tx(*db, sqlite::Transaction::Kind::deferred);
    auto exact = full_text_ranking_exact(*db, kFtsTable, expression, limit);
    auto fast = full_text_top_k(*db, kFtsTable, generation(), expression, limit);
    EXPECT_EQ(fast.size(), exact.size()) << query << " limit " << limit;
    for (std::size_t i = 0; i < std::min(fast.size(), exact.size()); ++i) {
      EXPECT_EQ(fast[i].rowid, exact[i].rowid) << query << " limit " << limit << " at " << i;
      EXPECT_LE(std::abs(fast[i].bm25 - exact[i].bm25), 1e-9 * std::abs(exact[i].bm25))
          << query << " limit " << limit << " at " << i;
    }
    tx.commit();
    return exact.size();
  }
};

// One random write of `rows` ids taken from [0, universe): new rows, replaced rows (new text,
// no text, the same text), deletes, and whole documents replaced.
void random_write(Table& t, Writes& w, int rows, int universe) {
  switch (w.pick(0, 3)) {
    case 0:
    case 1: {
      std::vector<Row> batch;
      for (int i = 0; i < rows; ++i) batch.push_back(w.row(w.pick(0, universe - 1)));
      t.merge_insert(batch);
      break;
    }
    case 2: {
      std::vector<std::string> docs;
      for (int i = 0; i < rows; ++i)
        docs.push_back("bugs/BUG-" + std::to_string(2000 + w.pick(0, universe - 1)) + ".md");
      t.delete_doc_ids(docs);
      break;
    }
    default: {
      const int n = w.pick(0, universe - 1);
      t.replace_doc_ids({"bugs/BUG-" + std::to_string(2000 + n) + ".md"}, {w.row(n), w.row(universe + n)});
    }
  }
}

TEST(FullTextTopKCarry, RanksAsTheIndexAfterEveryKindOfWrite) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    Database db(dir.path());
    Table t = db.create_table(kTable, 2);
    t.create_fts_index();
    Writes w(seed);
    constexpr int kUniverse = 700;
    {
      std::vector<Row> rows;
      for (int i = 0; i < 500; ++i) rows.push_back(w.row(i));
      t.merge_insert(rows);
    }
    Reader reader(dir);
    std::vector<std::string> queries;
    for (int i = 0; i < 12; ++i) queries.push_back(w.query());
    queries.push_back("the service");
    queries.push_back("nowhere");
    std::size_t found = 0;
    for (int step = 0; step < 60; ++step) {
      // Most writes are small and carried over; now and then one is too large to carry, or a
      // clear, or a write that this Database does not make.
      const int kind = w.pick(0, 19);
      if (kind == 0) {
        std::vector<Row> rows;
        for (int i = 0; i < 900; ++i) rows.push_back(w.row(w.pick(0, kUniverse - 1)));
        t.merge_insert(rows);
      } else if (kind == 1) {
        t.delete_all();
        std::vector<Row> rows;
        for (int i = 0; i < 200; ++i) rows.push_back(w.row(i));
        t.merge_insert(rows);
      } else if (kind == 2) {
        Database other(dir.path());
        Table ot = other.open_table(kTable);
        random_write(ot, w, w.pick(1, 5), kUniverse);
      } else {
        random_write(t, w, w.pick(1, 8), kUniverse);
      }
      // Several writes in a row before a query, now and then: the lists carry across all.
      if (w.pick(0, 3) == 0) continue;
      for (std::size_t q = 0; q < queries.size(); ++q) {
        if ((q + static_cast<std::size_t>(step)) % 3 == 0) continue;  // some words skip a few generations
        for (std::size_t limit : {std::size_t{1}, std::size_t{10}, std::size_t{1000}}) {
          found += reader.same_ranking(queries[q], limit);
        }
      }
    }
    EXPECT_GT(found, 2000u);
  }
}

// Rows of a table where "queue" is in every row and "backoff", in two rows of three, takes one
// to four places: each word's list runs over several blocks of about a thousand rows.
Row long_list_row(Writes& w, int n, bool words) {
  std::string text = w.text();
  if (words) {
    text = "queue " + text;
    if (n % 3 != 0) {
      for (int i = n % 4; i >= 0; --i) text += " backoff";
    }
  }
  return Row{"bugs/BUG-" + std::to_string(10000 + n) + ".md::chunk-0000",
             "bugs/BUG-" + std::to_string(10000 + n) + ".md",
             text,
             {1.0f, 0.0f},
             std::string("{\"chunk_index\": 0}")};
}

std::string long_list_doc(int n) {
  return "bugs/BUG-" + std::to_string(10000 + n) + ".md";
}

TEST(FullTextTopKCarry, RanksAsTheIndexAfterWritesAcrossTheBlocksOfALongList) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table(kTable, 2);
  t.create_fts_index();
  Writes w(11);
  constexpr int kRows = 3000;
  {
    std::vector<Row> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(long_list_row(w, i, true));
    t.merge_insert(rows);
  }
  Reader reader(dir);
  const std::vector<std::string> queries = {"queue", "backoff", "backoff queue", "the service", "queue retry"};
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const auto& q : queries) {
      for (std::size_t limit : {std::size_t{1}, std::size_t{10}, std::size_t{6000}}) reader.same_ranking(q, limit);
    }
  };
  check("loaded");
  // Each step is a few writes small enough for the lists to be carried over, checked after each.
  struct Step {
    const char* name;
    std::vector<std::pair<int, int>> replace;  // [first, last) of rows, written without the words
    std::vector<std::pair<int, int>> restore;  // [first, last) of rows, written with the words
    std::vector<std::pair<int, int>> remove;   // [first, last) of rows deleted
    int stride = 1;
  };
  const std::vector<Step> steps = {
      {"the rows around the first block boundaries lose the words", {{1018, 1030}, {1530, 1542}, {2040, 2052}}, {}, {}},
      {"and gain them back", {}, {{1018, 1030}, {1530, 1542}, {2040, 2052}}, {}},
      {"a row before the first row of a list gains the word", {}, {{0, 1}}, {}},
      {"the first and last rows of the table lose the words", {{0, 2}, {kRows - 2, kRows}}, {}, {}},
      {"rows of every block replaced in one write", {}, {{0, kRows}}, {}, 8},
      {"rows of every block lose the words in one write", {{3, kRows}}, {}, {}, 9},
      {"deletes empty the first blocks", {}, {}, {{0, 400}, {400, 800}, {800, 1200}, {1200, 1600}, {1600, 2100}}},
      {"new rows grow the last block past twice its size",
       {},
       {{kRows, kRows + 450},
        {kRows + 450, kRows + 900},
        {kRows + 900, kRows + 1350},
        {kRows + 1350, kRows + 1800},
        {kRows + 1800, kRows + 2250}},
       {}},
      {"deleted rows come back", {}, {{0, 450}, {450, 900}}, {}},
  };
  for (const auto& step : steps) {
    for (const auto& [first, last] : step.replace) {
      std::vector<Row> rows;
      for (int i = first; i < last; i += step.stride) rows.push_back(long_list_row(w, i, false));
      t.merge_insert(rows);
      check(step.name);
    }
    for (const auto& [first, last] : step.restore) {
      std::vector<Row> rows;
      for (int i = first; i < last; i += step.stride) rows.push_back(long_list_row(w, i, true));
      t.merge_insert(rows);
      check(step.name);
    }
    for (const auto& [first, last] : step.remove) {
      std::vector<std::string> docs;
      for (int i = first; i < last; i += step.stride) docs.push_back(long_list_doc(i));
      t.delete_doc_ids(docs);
      check(step.name);
    }
  }
}

TEST(FullTextTopKCarry, SeesTheWriteOfAnotherProcessBetweenTwoOfItsOwn) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table(kTable, 2);
  t.create_fts_index();
  Writes w(7);
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) rows.push_back(w.row(i));
  t.merge_insert(rows);
  Reader reader(dir);
  const std::vector<std::string> queries = {"the", "service Fehler", "köln", "BUG-2291 timeout"};
  for (const auto& q : queries) reader.same_ranking(q, 10);

  t.merge_insert({w.row(5)});  // carried over
  ASSERT_EQ(testing::run_in_child([&] {
              Database child(dir.path());
              Table ct = child.open_table(kTable);
              ct.merge_insert({Row{"bugs/BUG-9001.md::chunk-0000",
                                   "bugs/BUG-9001.md",
                                   std::string("köln köln köln the service Fehler BUG-2291 timeout"),
                                   {1.0f, 0.0f},
                                   {}}});
              ct.delete_doc_ids({"bugs/BUG-2010.md", "bugs/BUG-2011.md"});
            }),
            0);
  t.merge_insert({w.row(6)});  // this process again, after a write it did not make
  for (const auto& q : queries) {
    for (std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{500}}) reader.same_ranking(q, limit);
  }
  // The child's row, which holds every word of the query, leads.
  sqlite::Transaction tx(*reader.db, sqlite::Transaction::Kind::deferred);
  auto top = full_text_top_k(*reader.db, kFtsTable, reader.generation(), fts_match_expression("köln"), 1);
  ASSERT_EQ(top.size(), 1u);
  sqlite::Statement st(*reader.db, std::string("SELECT id FROM \"") + kTable + "\" WHERE rowid = ?");
  st.bind(1, top[0].rowid);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "bugs/BUG-9001.md::chunk-0000");
}

}  // namespace carry_tests
}  // namespace
}  // namespace kesto::stores::vectordb
