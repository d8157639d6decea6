// The engine's in-memory vectors follow every write: a long-lived Database answers exactly as
// one opened afresh after inserts, replacements, deletes and clears of its own, after writes by
// another Database or process, and while threads read during a stream of writes.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "stores/search_answers.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

using kesto::testing::TempDir;
using stores::vectordb::Database;
using stores::vectordb::Row;
using stores::vectordb::ScoredRow;
using stores::vectordb::Table;

constexpr std::size_t kDim = 8;
constexpr const char* kTable = "042_dev_specs_chunks";

using testing::Answer;
using testing::answers;
using testing::chunk_id;
using testing::expect_same;

std::vector<float> random_vector(std::mt19937& gen) {
  return testing::random_vector(gen, kDim);
}

// `chunks` rows of document `doc`, with random vectors; every seventh row repeats the vector of
// the row before it, so equal distances must fall back to storage order.
std::vector<Row> doc_rows(const std::string& doc, int chunks, std::mt19937& gen, const std::string& version = "v1") {
  std::vector<Row> rows;
  for (int i = 0; i < chunks; ++i) {
    std::vector<float> v = (i % 7 == 6) ? rows.back().vector : random_vector(gen);
    rows.push_back(Row{chunk_id(doc, i), doc, "Übersicht " + doc + " Abschnitt " + std::to_string(i) + " " + version, v,
                       "{\"chunk_index\": " + std::to_string(i) + "}"});
  }
  return rows;
}

// The queries both Databases are asked: random directions, one stored vector exactly, and a
// zero vector (every row ties).
std::vector<std::vector<float>> queries(std::mt19937& gen, const std::vector<Row>& some_rows) {
  std::vector<std::vector<float>> out;
  for (int i = 0; i < 4; ++i) out.push_back(random_vector(gen));
  if (!some_rows.empty()) out.push_back(some_rows.front().vector);
  out.push_back(std::vector<float>(kDim, 0.0f));
  return out;
}

// What `table` (long-lived, with its vectors cached) answers equals what a Database opened now
// answers, for vector and hybrid queries, top 40 and the whole table.
void expect_same_as_fresh(Table& table, const TempDir& dir, std::mt19937& gen, const std::vector<Row>& some_rows,
                          const std::string& step) {
  SCOPED_TRACE(step);
  Database fresh_db(dir.path());
  Table fresh = fresh_db.open_table(kTable);
  const auto total = static_cast<std::size_t>(fresh.count_rows());
  EXPECT_EQ(table.count_rows(), fresh.count_rows());
  for (const auto& q : queries(gen, some_rows)) {
    for (std::size_t k : {std::size_t{40}, total + 5}) {
      expect_same(answers(table.search(q, k)), answers(fresh.search(q, k)));
      expect_same(answers(table.hybrid_search(q, "Abschnitt 3 v2", k)),
                  answers(fresh.hybrid_search(q, "Abschnitt 3 v2", k)));
    }
  }
}

TEST(VectorCache, EveryKindOfOwnWriteAnswersAsAFreshlyOpenedDatabase) {
  TempDir dir;
  std::mt19937 gen(2291);
  Database db(dir.path());
  Table table = db.create_table(kTable, kDim);
  table.create_fts_index();
  // Over two thousand rows, so the vectors span several blocks of the cache.
  std::vector<Row> first;
  for (int d = 0; d < 60; ++d) {
    auto rows = doc_rows("specs/US-" + std::to_string(1000 + d) + ".md", 40, gen);
    first.insert(first.end(), rows.begin(), rows.end());
  }
  table.merge_insert(first);
  ASSERT_FALSE(table.search(first[0].vector, 5).empty());  // the vectors are cached from here on
  expect_same_as_fresh(table, dir, gen, first, "loaded");

  // New rows appended in one write, with an id given twice (the later row wins).
  auto added = doc_rows("bugs/BUG-2291.md", 30, gen);
  added.push_back(
      Row{added[3].id, added[3].doc_id, std::string("zweite Fassung v2"), random_vector(gen), std::nullopt});
  table.merge_insert(added);
  expect_same_as_fresh(table, dir, gen, added, "insert");

  // Replacements in place, from rows spread over several blocks, mixed with new ids.
  std::vector<Row> replaced;
  for (std::size_t i = 5; i < first.size(); i += 97) {
    Row r = first[i];
    r.vector = random_vector(gen);
    r.text = "neu v2";
    replaced.push_back(r);
  }
  replaced.push_back(Row{"adr/ADR-007.md::chunk-0000", "adr/ADR-007.md", std::string("Entscheidung v2"),
                         first[0].vector, std::nullopt});
  table.merge_insert(replaced);
  expect_same_as_fresh(table, dir, gen, replaced, "replace");

  // A vector that is not finite sorts after every other row.
  table.merge_insert({Row{"adr/ADR-008.md::chunk-0000", "adr/ADR-008.md", std::string("ohne Richtung"),
                          std::vector<float>(kDim, std::numeric_limits<float>::quiet_NaN()), std::nullopt}});
  expect_same_as_fresh(table, dir, gen, first, "non-finite vector");

  // Deletes: whole documents, one of them the last rows of the table, and one unknown.
  EXPECT_EQ(table.delete_doc_ids({"specs/US-1003.md", "specs/US-1030.md", "adr/ADR-008.md", "specs/US-9999.md"}), 81);
  expect_same_as_fresh(table, dir, gen, first, "delete");

  // Enough deletes to empty whole blocks.
  std::vector<std::string> many;
  for (int d = 10; d < 40; ++d) many.push_back("specs/US-" + std::to_string(1000 + d) + ".md");
  table.delete_doc_ids(many);
  expect_same_as_fresh(table, dir, gen, first, "delete of whole blocks");

  // A document replaced: its old rows go, its new rows come after every other row.
  auto again = doc_rows("specs/US-1001.md", 12, gen, "v2");
  EXPECT_EQ(table.replace_doc_ids({"specs/US-1001.md"}, again), 40);
  expect_same_as_fresh(table, dir, gen, again, "replace_doc_ids");

  // The highest rows deleted, then new rows: they take the freed places at the end.
  table.delete_doc_ids({"specs/US-1001.md"});
  table.merge_insert(doc_rows("specs/US-1001.md", 3, gen, "v3"));
  expect_same_as_fresh(table, dir, gen, first, "delete of the last rows, then insert");

  EXPECT_GT(table.delete_all(), 0);
  EXPECT_TRUE(table.search(first[0].vector, 5).empty());
  expect_same_as_fresh(table, dir, gen, first, "delete_all");

  auto after = doc_rows("specs/US-2000.md", 25, gen, "v2");
  table.merge_insert(after);
  expect_same_as_fresh(table, dir, gen, after, "insert after delete_all");
}

TEST(VectorCache, WritesOfAnotherDatabaseAreNoticedAndNeverLost) {
  TempDir dir;
  std::mt19937 gen(1042);
  Database a(dir.path());
  Table ta = a.create_table(kTable, kDim);
  ta.create_fts_index();
  auto base = doc_rows("specs/US-1042.md", 50, gen);
  ta.merge_insert(base);
  ASSERT_EQ(ta.search(base[0].vector, 1).at(0).row.id, base[0].id);

  Database b(dir.path());
  Table tb = b.open_table(kTable);
  ASSERT_EQ(tb.search(base[0].vector, 1).at(0).row.id, base[0].id);

  // b moves a row to where the query points; a, with its vectors cached, must see it.
  const std::vector<float> target = random_vector(gen);
  Row moved = base[10];
  moved.vector = target;
  tb.merge_insert({moved});
  EXPECT_EQ(ta.search(target, 1).at(0).row.id, moved.id);

  // a writes on top of b's write without a search in between: neither write may be lost.
  const std::vector<float> second = random_vector(gen);
  tb.merge_insert({Row{"bugs/BUG-2291.md::chunk-0000", "bugs/BUG-2291.md", std::string("von b"), second, {}}});
  ta.merge_insert({Row{"bugs/BUG-2292.md::chunk-0000", "bugs/BUG-2292.md", std::string("von a"), second, {}}});
  std::set<std::string> top;
  for (const auto& r : ta.search(second, 2)) top.insert(r.row.id);
  EXPECT_EQ(top, (std::set<std::string>{"bugs/BUG-2291.md::chunk-0000", "bugs/BUG-2292.md::chunk-0000"}));
  expect_same_as_fresh(ta, dir, gen, base, "a after b");
  expect_same_as_fresh(tb, dir, gen, base, "b after a");

  // A table dropped and made again under the same name holds none of the old rows.
  b.drop_table(kTable);
  Table tb2 = b.create_table(kTable, kDim);
  tb2.merge_insert({Row{"adr/ADR-007.md::chunk-0000", "adr/ADR-007.md", std::string("neu"), base[0].vector, {}}});
  auto hits = ta.search(base[0].vector, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].row.id, "adr/ADR-007.md::chunk-0000");
}

TEST(VectorCache, AWriteOfAnotherProcessIsSeenByTheNextSearch) {
  TempDir dir;
  std::mt19937 gen(7);
  auto base = doc_rows("specs/US-1042.md", 30, gen);
  const std::vector<float> target = random_vector(gen);
  {
    Database db(dir.path());
    Table t = db.create_table(kTable, kDim);
    t.create_fts_index();
    t.merge_insert(base);
  }
  testing::HeldChild writer([&] {
    Database child(dir.path());
    Table t = child.open_table(kTable);
    t.delete_doc_ids({"specs/US-1042.md"});
    t.merge_insert(
        {Row{"bugs/BUG-2291.md::chunk-0000", "bugs/BUG-2291.md", std::string("vom Kindprozess"), target, {}}});
  });
  Database db(dir.path());
  Table t = db.open_table(kTable);
  ASSERT_EQ(t.search(base[0].vector, 100).size(), base.size());  // cached before the child writes
  ASSERT_EQ(writer.release_and_wait(), 0);
  auto hits = t.search(base[0].vector, 100);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].row.id, "bugs/BUG-2291.md::chunk-0000");
  EXPECT_EQ(answers(t.search(target, 5)), answers(Database(dir.path()).open_table(kTable).search(target, 5)));
}

// Readers in many threads while one thread keeps replacing a document whose chunks are the
// nearest to the query and carry the version they were written with: every answer holds
// exactly the chunks of one version, never a mix, never a gap.
TEST(VectorCache, ReadersDuringWritesSeeWholeVersionsOnly) {
  TempDir dir;
  std::mt19937 gen(64);
  stores::LanceStore store(dir.path(), "042_dev_specs", static_cast<int>(kDim));
  const Vector query(kDim, 1.0f);
  // Filler rows far from the query, many blocks of them.
  {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    for (int i = 0; i < 2500; ++i) {
      std::string doc = "src/module_" + std::to_string(i / 10) + ".cpp";
      chunks.emplace_back(chunk_id(doc, i % 10), doc, "filler Zeile " + std::to_string(i),
                          Metadata{{"chunk_index", i % 10}});
      Vector v = random_vector(gen);
      for (auto& f : v) f = -std::abs(f);
      vectors.push_back(v);
    }
    store.upsert(chunks, vectors);
  }
  constexpr int kChunks = 3;
  auto version_rows = [&](int version) {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    for (int c = 0; c < kChunks; ++c) {
      chunks.emplace_back(chunk_id("specs/US-1042.md", c), "specs/US-1042.md",
                          "live Fassung " + std::to_string(version),
                          Metadata{{"chunk_index", c}, {"version", version}});
      Vector v(kDim, 1.0f);
      v[static_cast<std::size_t>(c)] += 0.01f * static_cast<float>(c + 1);
      vectors.push_back(v);
    }
    return std::make_pair(chunks, vectors);
  };
  {
    auto [chunks, vectors] = version_rows(0);
    store.upsert(chunks, vectors);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        try {
          auto hits = (r % 2 == 0) ? store.search(query, {.k = kChunks})
                                   : store.hybrid_search(query, "live Fassung", {.k = kChunks});
          std::set<int> versions;
          std::set<std::string> docs;
          for (const auto& h : hits) {
            docs.insert(h.doc_id());
            versions.insert(h.metadata().contains("version") ? h.metadata()["version"].get<int>() : -1);
          }
          if (hits.size() != static_cast<std::size_t>(kChunks) || versions.size() != 1 || docs.size() != 1 ||
              *docs.begin() != "specs/US-1042.md") {
            ++torn;
          }
          ++reads;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++torn;
          return;
        }
      }
    });
  }
  for (int version = 1; version <= 150; ++version) {
    auto [chunks, vectors] = version_rows(version);
    if (version % 3 == 0) {
      store.upsert(chunks, vectors);
    } else {
      store.replace_docs({"specs/US-1042.md"}, chunks, vectors);
    }
    if (version % 10 == 0) {
      // Unrelated appends and deletes between the versions.
      std::string doc = "bugs/BUG-" + std::to_string(2000 + version) + ".md";
      Vector far = random_vector(gen);
      for (auto& f : far) f = -std::abs(f);
      store.upsert({Chunk(chunk_id(doc, 0), doc, "bug", Metadata{{"chunk_index", 0}})}, {far});
      store.delete_docs("src/module_" + std::to_string(version) + ".cpp");
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  auto hits = store.search(query, {.k = kChunks});
  ASSERT_EQ(hits.size(), static_cast<std::size_t>(kChunks));
  for (const auto& h : hits) EXPECT_EQ(h.metadata()["version"].get<int>(), 150);
  stores::LanceStore fresh(dir.path(), "042_dev_specs", static_cast<int>(kDim));
  EXPECT_EQ(fresh.count_rows(), store.count_rows());
  auto fresh_hits = fresh.search(query, {.k = 50});
  auto own_hits = store.search(query, {.k = 50});
  ASSERT_EQ(own_hits.size(), fresh_hits.size());
  for (std::size_t i = 0; i < own_hits.size(); ++i) {
    EXPECT_EQ(own_hits[i].chunk_id(), fresh_hits[i].chunk_id());
    EXPECT_EQ(own_hits[i].score(), fresh_hits[i].score());
  }
}

// A write that waits for the database (here: another program holds the write lock) holds the
// store's write lock all the while; searches of the same store go on meanwhile.
TEST(VectorCache, SearchesDoNotWaitForAWriteInProgress) {
  TempDir dir;
  stores::LanceStore store(dir.path(), "042_dev_specs", 2);
  store.upsert({Chunk("specs/US-1042.md::chunk-0000", "specs/US-1042.md", "Paketstation Abholcode",
                      Metadata{{"chunk_index", 0}})},
               {{1, 0}});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / stores::vectordb::kDatabaseFileName).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto writer = std::async(std::launch::async, [&] {
    store.upsert(
        {Chunk("specs/US-1043.md::chunk-0000", "specs/US-1043.md", "Kurier Zustellung", Metadata{{"chunk_index", 0}})},
        {{0, 1}});
  });
  // Give the write time to take the store's lock and start waiting for the database.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto reader = std::async(std::launch::async, [&] {
    return std::make_pair(store.search({1, 0}, {.k = 5}).size(), store.hybrid_search({1, 0}, "Abholcode").size());
  });
  const bool answered = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  writer.get();
  ASSERT_TRUE(answered) << "a search waited for the write";
  EXPECT_EQ(reader.get(), std::make_pair(std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(store.count_rows(), 2);
}

}  // namespace
}  // namespace kesto
