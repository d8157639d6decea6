#include "kesto/stores/vector_engine.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace kesto::stores::vectordb {
namespace {

using kesto::testing::TempDir;

Row row(std::string id, std::string doc, std::string text, std::vector<float> v) {
  return Row{std::move(id), std::move(doc), std::move(text), std::move(v), std::string("{}")};
}

std::vector<std::string> ids_of(const std::vector<ScoredRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.row.id);
  return out;
}

// Runs SQL on the database file through a connection of its own, as another program would.
void exec_raw(const TempDir& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / kDatabaseFileName).c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

TEST(DotProducts, MatchesAPlainLoopForEveryWidth) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t dim : {1u, 7u, 15u, 16u, 17u, 33u, 384u}) {
    const std::size_t count = 5;
    std::vector<float> rows(count * dim), query(dim), out(count);
    for (auto& f : rows) f = dist(gen);
    for (auto& f : query) f = dist(gen);
    dot_products(rows.data(), count, dim, query.data(), out.data());
    for (std::size_t r = 0; r < count; ++r) {
      double expected = 0;
      for (std::size_t d = 0; d < dim; ++d) expected += double{rows[r * dim + d]} * query[d];
      EXPECT_NEAR(out[r], expected, 1e-4) << "dim " << dim << " row " << r;
    }
  }
}

TEST(FtsMatchExpression, QuotesEveryWordAsPlainText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   \t\n", ""},
      {"*", "\"*\""},
      {"what?", "\"what?\""},
      {"login bug", "\"login\" OR \"bug\""},
      {"say \"hi\" say", "\"say\" OR \"\"\"hi\"\"\""},
      {"NEAR(a b) AND -c", "\"NEAR(a\" OR \"b)\" OR \"AND\" OR \"-c\""},
      {"kéksi\u00a0haku", "\"kéksi\" OR \"haku\""},
      {std::string("lo\0gin", 6), "\"lo\" OR \"gin\""},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_expression(c.input), c.expected) << c.input;

  std::string many;
  for (int i = 0; i < 100; ++i) many += "w" + std::to_string(i) + " ";
  std::string expr = fts_match_expression(many);
  EXPECT_NE(expr.find("\"w63\""), std::string::npos);
  EXPECT_EQ(expr.find("\"w64\""), std::string::npos);
}

TEST(Database, CreatesOpensListsAndDropsTables) {
  TempDir dir;
  Database db(dir.path() / "nested" / "store");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nested" / "store" / kDatabaseFileName));
  EXPECT_THROW(db.open_table("001_dev_specs_chunks"), TableNotFoundError);
  Table t = db.create_table("001_dev_specs_chunks", 3);
  EXPECT_EQ(t.dimension(), 3u);
  EXPECT_EQ(t.count_rows(), 0);
  EXPECT_THROW(db.create_table("001_dev_specs_chunks", 3), TableExistsError);
  db.create_table("000_dev_code_chunks", 5);
  EXPECT_EQ(db.table_names(), (std::vector<std::string>{"000_dev_code_chunks", "001_dev_specs_chunks"}));
  EXPECT_EQ(db.open_table("001_dev_specs_chunks").dimension(), 3u);

  db.drop_table("001_dev_specs_chunks");
  EXPECT_FALSE(db.has_table("001_dev_specs_chunks"));
  EXPECT_THROW(db.drop_table("001_dev_specs_chunks"), TableNotFoundError);
  // A new table of that name starts empty with its own width.
  Table again = db.create_table("001_dev_specs_chunks", 2);
  EXPECT_EQ(again.dimension(), 2u);
  EXPECT_EQ(again.count_rows(), 0);
}

TEST(Database, RefusesBadNamesAndWidths) {
  TempDir dir;
  Database db(dir.path());
  for (const std::string& name : std::vector<std::string>{"", "a b", "x\"; DROP TABLE y; --", "_kesto_tables",
                                                          "sqlite_master", "naïve", std::string(201, 'a')}) {
    EXPECT_THROW(db.create_table(name, 3), ValueError) << name;
  }
  EXPECT_THROW(db.create_table("ok", 0), ValueError);
  EXPECT_NO_THROW(db.create_table("ok-name_1", 1));
}

TEST(Table, MergeInsertReplacesInPlaceAndIsAllOrNothing) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table("t", 2);
  t.merge_insert({row("a", "d1", "one", {1, 0}), row("b", "d1", "two", {0, 1})});
  t.merge_insert({row("a", "d2", "uno", {0.5f, 0.5f}), row("c", "d3", "three", {1, 1})});
  auto rows = t.to_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], row("a", "d2", "uno", {0.5f, 0.5f}));  // replaced, same place
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[2].id, "c");

  // The same id twice in one call: the later row wins.
  t.merge_insert({row("z", "d", "first", {1, 0}), row("z", "d", "second", {1, 0})});
  EXPECT_EQ(t.count_rows(), 4);
  EXPECT_EQ(t.to_rows().back().text, "second");

  // One row of the wrong width: nothing of the call is written.
  EXPECT_THROW(t.merge_insert({row("new", "d", "x", {1, 0}), row("bad", "d", "x", {1, 0, 0})}), ValueError);
  EXPECT_EQ(t.count_rows(), 4);
  EXPECT_THROW(t.merge_insert({row("empty", "d", "x", {})}), ValueError);

  // Values without a column value come back as none.
  t.merge_insert({Row{"n", std::nullopt, std::nullopt, {1, 0}, std::nullopt}});
  EXPECT_EQ(t.to_rows().back(), (Row{"n", std::nullopt, std::nullopt, {1, 0}, std::nullopt}));
}

TEST(Table, SearchRanksByCosineDistance) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table("t", 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  t.merge_insert({row("far", "d", "", {-1, 0}), row("near", "d", "", {2, 0.1f}), row("side", "d", "", {0, 3}),
                  row("tie", "d", "", {4, 0.2f}), row("zero", "d", "", {0, 0}), row("nan", "d", "", {nan, 1})});
  auto hits = t.search({1, 0}, 10);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"near", "tie", "side", "zero", "far", "nan"}));
  EXPECT_NEAR(*hits[0].score, 1.0 - 2.0 / std::sqrt(4.01), 1e-6);
  EXPECT_NEAR(*hits[2].score, 1.0, 1e-6);  // orthogonal
  EXPECT_NEAR(*hits[3].score, 1.0, 1e-6);  // a zero vector counts as orthogonal
  EXPECT_NEAR(*hits[4].score, 2.0, 1e-6);  // opposite
  EXPECT_TRUE(std::isnan(*hits[5].score));
  EXPECT_EQ(hits[0].row.text, "");

  EXPECT_EQ(ids_of(t.search({1, 0}, 2)), (std::vector<std::string>{"near", "tie"}));
  EXPECT_TRUE(t.search({1, 0}, 0).empty());
  EXPECT_THROW(t.search({1, 0, 0}, 3), ValueError);
}

TEST(Table, AnotherConnectionSeesEveryCommittedChange) {
  TempDir dir;
  Database writer(dir.path());
  Database reader(dir.path());
  Table w = writer.create_table("t", 2);
  Table r = reader.open_table("t");
  w.merge_insert({row("a", "d1", "alpha", {1, 0})});
  EXPECT_EQ(ids_of(r.search({1, 0}, 5)), (std::vector<std::string>{"a"}));
  w.merge_insert({row("b", "d2", "beta", {1, 0.01f})});
  EXPECT_EQ(ids_of(r.search({1, 0}, 5)), (std::vector<std::string>{"a", "b"}));
  w.merge_insert({row("a", "d1", "alpha", {0, 1})});
  EXPECT_EQ(ids_of(r.search({1, 0}, 5)), (std::vector<std::string>{"b", "a"}));
  w.delete_doc_ids({"d2"});
  EXPECT_EQ(ids_of(r.search({1, 0}, 5)), (std::vector<std::string>{"a"}));

  // Dropped and created again elsewhere: the old handle fails, a new one sees the new table.
  writer.drop_table("t");
  EXPECT_THROW(r.search({1, 0}, 5), TableNotFoundError);
  Table w2 = writer.create_table("t", 2);
  w2.merge_insert({row("c", "d3", "gamma", {1, 0})});
  EXPECT_EQ(ids_of(reader.open_table("t").search({1, 0}, 5)), (std::vector<std::string>{"c"}));
}

TEST(Table, HybridSearchNeedsTheIndexAndTakesAnyText) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table("t", 2);
  t.merge_insert({row("v", "d", "nothing relevant here", {1, 0}), row("k", "d", "the login token expired", {0, 1}),
                  row("o", "d", "other words", {0.7f, 0.7f})});
  try {
    t.hybrid_search({1, 0}, "login", 3);
    FAIL() << "expected MissingIndexError";
  } catch (const MissingIndexError& e) {
    EXPECT_NE(std::string(e.what()).find("INVERTED index"), std::string::npos);
  }
  EXPECT_FALSE(t.has_fts_index());
  t.create_fts_index();
  EXPECT_TRUE(t.has_fts_index());
  t.create_fts_index();  // again: nothing changes

  // The keyword lifts "k", last on the vector side, to the top.
  auto hits = t.hybrid_search({1, 0}, "LOGIN", 3);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"k", "v", "o"}));
  EXPECT_NEAR(*hits[0].score, 1.0 / 63 + 1.0 / 61, 1e-12);
  EXPECT_NEAR(*hits[1].score, 1.0 / 61, 1e-12);
  EXPECT_NEAR(*hits[2].score, 1.0 / 62, 1e-12);
  // Without words only the vector side counts.
  for (const std::string& q :
       std::vector<std::string>{"", "*", "what?", "\"", "NOT", "a AND (b", "login*", std::string("lo\0gin", 6),
                                "\xff\xfe", "^x", "a:b", "col:login"}) {
    EXPECT_NO_THROW(t.hybrid_search({1, 0}, q, 3)) << q;
  }
  EXPECT_EQ(ids_of(t.hybrid_search({1, 0}, "", 3)), (std::vector<std::string>{"v", "o", "k"}));
  EXPECT_EQ(t.hybrid_search({1, 0}, "login", 1).size(), 1u);
}

TEST(Table, FullTextIndexFollowsEveryWrite) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table("t", 2);
  t.merge_insert({row("a", "d1", "apple pie", {1, 0})});
  t.create_fts_index();
  // The ids the full-text side finds for a word, read from the index itself.
  auto text_hits = [&](const std::string& q) {
    std::vector<std::string> ids;
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open((dir.path() / kDatabaseFileName).c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT t.id FROM t_fts JOIN t ON t.rowid = t_fts.rowid WHERE t_fts MATCH ?", -1,
                                 &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, q.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return ids;
  };
  EXPECT_EQ(text_hits("apple"), (std::vector<std::string>{"a"}));
  t.merge_insert({row("b", "d2", "banana split", {1, 0})});
  EXPECT_EQ(text_hits("banana"), (std::vector<std::string>{"b"}));
  t.merge_insert({row("b", "d2", "cherry tart", {1, 0})});
  EXPECT_TRUE(text_hits("banana").empty());
  EXPECT_EQ(text_hits("cherry"), (std::vector<std::string>{"b"}));
  t.delete_doc_ids({"d2"});
  EXPECT_TRUE(text_hits("cherry").empty());
  t.delete_all();
  EXPECT_EQ(t.count_rows(), 0);
  EXPECT_TRUE(t.hybrid_search({1, 0}, "apple", 5).empty());
}

TEST(Table, DeletesBindIdsAsValues) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table("t", 1);
  std::vector<std::string> odd = {"O'Neil", "x') OR 1=1 --", "a\"b", "+page.svelte", "ADR:12", "ünï"};
  std::vector<Row> rows;
  for (const auto& id : odd) rows.push_back(row(id + "::chunk-0000", id, "t", {1}));
  rows.push_back(row("keep::chunk-0000", "keep", "t", {1}));
  t.merge_insert(rows);
  EXPECT_EQ(t.delete_doc_ids(odd), static_cast<std::int64_t>(odd.size()));
  auto left = t.to_rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].doc_id, "keep");
  EXPECT_EQ(t.delete_doc_ids({}), 0);

  // More ids than one statement binds.
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("doc" + std::to_string(i));
  many.push_back("keep");
  EXPECT_EQ(t.delete_doc_ids(many), 1);
  EXPECT_EQ(t.count_rows(), 0);
}

TEST(Table, WidthIsCheckedAgainstTheStoredBlobs) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table("t", 2);
  // A writer that bypasses the engine cannot store a blob of another width.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / kDatabaseFileName).c_str(), &raw), SQLITE_OK);
  int rc = sqlite3_exec(raw, "INSERT INTO t(id, vector) VALUES ('x', x'0000803f')", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  EXPECT_NE(rc, SQLITE_OK);
  exec_raw(dir, "INSERT INTO t(id, doc_id, text) VALUES ('novec', 'd', 'no vector')");
  t.merge_insert({row("a", "d", "", {1, 0})});
  EXPECT_EQ(ids_of(t.search({1, 0}, 5)), (std::vector<std::string>{"a", "novec"}));
}

}  // namespace
}  // namespace kesto::stores::vectordb

// The write-ahead log of the engine's database: a commit returns once its rows are in the log,
// the log is copied into the database file afterwards without another write asking for it, and
// nothing committed is lost when the writing process dies before the copy, or while the copy
// runs, or when the Database is closed in the middle of it.
namespace kesto {
namespace {
namespace log_tests {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using stores::vectordb::Database;
using stores::vectordb::Row;
using stores::vectordb::Table;

constexpr std::size_t kDim = 96;
constexpr const char* kTable = "077_ops_runbooks_chunks";

// `count` rows of runbook pages from `first` on, about 700 bytes each with their vectors, so a
// few thousand fill the log past the size that calls for a copy.
std::vector<Row> runbook_rows(int first, int count) {
  std::vector<Row> rows;
  for (int i = first; i < first + count; ++i) {
    const std::string doc = "runbooks/RB-" + std::to_string(1000 + i / 4) + ".md";
    std::vector<float> v(kDim);
    for (std::size_t d = 0; d < kDim; ++d)
      v[d] = static_cast<float>(std::sin(i * 0.0137 + static_cast<double>(d) * 1.3));
    rows.push_back(Row{doc + "::chunk-000" + std::to_string(i % 4), doc,
                       "Störung " + std::to_string(i) +
                           ": den Dienst neu starten, dann das Protokoll prüfen (Schritt " + std::to_string(i % 9) +
                           ")",
                       std::move(v), "{\"chunk_index\": " + std::to_string(i % 4) + "}"});
  }
  return rows;
}

std::uintmax_t size_of(const stdfs::path& file) {
  std::error_code ec;
  auto size = stdfs::file_size(file, ec);
  return ec ? 0 : size;
}

TEST(VectorEngineLog, LargeWritesReachTheDatabaseFileWithoutAnotherWrite) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table(kTable, kDim);
  t.create_fts_index();
  const stdfs::path file = dir.path() / stores::vectordb::kDatabaseFileName;
  const auto before = size_of(file);
  for (int batch = 0; batch < 4; ++batch) t.merge_insert(runbook_rows(batch * 2000, 2000));
  // The copy runs beside the writer; give it time, but never write again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (size_of(file) < before + 4'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(size_of(file), before + 4'000'000);
  EXPECT_EQ(t.count_rows(), 8000);
}

// How the writing side ends right after its last commit.
enum class Ending { killed, closed };

class VectorEngineLogEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(VectorEngineLogEnding, EveryCommittedRowSurvivesTheWriter) {
  TempDir dir;
  {
    Database db(dir.path());
    db.create_table(kTable, kDim).create_fts_index();
  }
  ASSERT_EQ(testing::run_in_child([&] {
              Database child(dir.path());
              Table t = child.open_table(kTable);
              for (int batch = 0; batch < 5; ++batch) t.merge_insert(runbook_rows(batch * 1500, 1500));
              t.delete_doc_ids({"runbooks/RB-1000.md"});
              if (GetParam() == Ending::killed) _exit(0);  // no destructor, no copy of the log finished
            }),
            0);

  Database db(dir.path());
  Table t = db.open_table(kTable);
  EXPECT_EQ(t.count_rows(), 7500 - 4);
  EXPECT_TRUE(t.rows_of_doc("runbooks/RB-1000.md").empty());
  auto rows = t.rows_of_doc("runbooks/RB-2874.md");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], runbook_rows(7499, 1)[0]);
  auto hits = t.hybrid_search(rows[3].vector, "Störung 7499", 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].row.id, rows[3].id);
}

INSTANTIATE_TEST_SUITE_P(Endings, VectorEngineLogEnding, ::testing::Values(Ending::killed, Ending::closed),
                         [](const ::testing::TestParamInfo<Ending>& p) {
                           return p.param == Ending::killed ? "Killed" : "Closed";
                         });

}  // namespace log_tests
}  // namespace
}  // namespace kesto
