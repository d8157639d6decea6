// The full-text top k carried across writes: after random inserts, replacements and deletes
// (small ones whose word lists are brought up to date, large ones and clears that read them
// again, writes of this Database, of a second Database over the same file and of another
// process), every query ranks exactly as the index itself does: the same rows, in the same
// order, with the same scores.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kesto/stores/fts_topk.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace kesto::stores::vectordb {
namespace {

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

}  // namespace
}  // namespace kesto::stores::vectordb
