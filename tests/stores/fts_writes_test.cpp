// The full-text index stays exactly the index of the table's text whoever writes: the engine's
// own batched writes, plain SQL from another program, and files whose index triggers were made
// before the engine kept the index itself.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "kesto/stores/vector_engine.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

using kesto::testing::TempDir;
using stores::vectordb::Database;
using stores::vectordb::kDatabaseFileName;
using stores::vectordb::Row;
using stores::vectordb::Table;

constexpr const char* kTable = "017_dev_bugs_chunks";

class Raw {
 public:
  explicit Raw(const TempDir& dir) {
    EXPECT_EQ(sqlite3_open((dir.path() / kDatabaseFileName).c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << message << " in " << sql;
  }

  // BM25 scores as text, so that equal means bit for bit.
  std::vector<std::pair<std::string, std::int64_t>> scores(const std::string& word) {
    const std::string f = std::string("\"") + kTable + "_fts\"";
    return pairs("SELECT printf('%.17g', rank), rowid FROM " + f + " WHERE " + f + " MATCH '" + word +
                 "' ORDER BY rank, rowid");
  }

  std::vector<std::pair<std::string, std::int64_t>> pairs(const std::string& sql) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "", sqlite3_column_int64(st, 1));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every (word, row) the index holds, one entry per occurrence, against the same list computed
// from the table's text (ASCII words, folded to lower case, as the tokenizer splits them).
void expect_index_matches_text(const TempDir& dir, const std::string& step) {
  SCOPED_TRACE(step);
  Raw raw(dir);
  raw.exec(std::string("CREATE VIRTUAL TABLE IF NOT EXISTS temp.vocab USING fts5vocab(main, \"") + kTable +
           "_fts\", 'instance')");
  auto indexed = raw.pairs("SELECT term, doc FROM temp.vocab");
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (const auto& [text, rowid] : raw.pairs(std::string("SELECT text, rowid FROM \"") + kTable + "\"")) {
    std::string word;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const char ch = i < text.size() ? text[i] : ' ';
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      } else if (!word.empty()) {
        expected.emplace_back(word, rowid);
        word.clear();
      }
    }
  }
  std::sort(indexed.begin(), indexed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(indexed, expected);
  // The ranking statistics too: scores equal those of an index rebuilt from the text.
  const std::vector<std::string> words = {"locker", "door", "retry", "parcel", "winter", "battery", "plain"};
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> before;
  for (const auto& w : words) before.push_back(raw.scores(w));
  raw.exec("SAVEPOINT probe");
  raw.exec(std::string("INSERT INTO \"") + kTable + "_fts\"(\"" + kTable + "_fts\") VALUES ('rebuild')");
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(before[i], raw.scores(words[i])) << words[i];
  raw.exec("ROLLBACK TO probe");
  raw.exec("RELEASE probe");
}

Row row(const std::string& doc, int index, const std::string& text, float x) {
  return Row{doc + "::chunk-000" + std::to_string(index), doc, text, {x, 1.0f - x}, std::nullopt};
}

// Each kind of write the engine does, on the table as it is: new rows, rows replaced (text
// changed and unchanged), documents deleted and replaced, the whole table cleared and filled.
void write_everything(Table& t, const TempDir& dir) {
  std::vector<Row> batch;
  for (int d = 0; d < 30; ++d) {
    const std::string doc = "bugs/BUG-" + std::to_string(2200 + d) + ".md";
    for (int c = 0; c < 3; ++c) {
      batch.push_back(
          row(doc, c,
              "Locker door " + std::to_string(d) + " jams after firmware update " + std::to_string(c) + " retry queue",
              0.01f * static_cast<float>(d)));
    }
  }
  t.merge_insert(batch);
  expect_index_matches_text(dir, "insert");
  t.merge_insert({row("bugs/BUG-2205.md", 1, "Courier app shows stale parcel code", 0.5f),
                  row("bugs/BUG-2210.md", 0, batch[30].text.value(), 0.7f),
                  row("bugs/BUG-2300.md", 0, "New report about the payment refund", 0.2f),
                  row("bugs/BUG-2205.md", 1, "Courier app shows stale parcel code again", 0.5f)});
  expect_index_matches_text(dir, "replace and insert");
  EXPECT_EQ(t.delete_doc_ids({"bugs/BUG-2201.md", "bugs/BUG-2229.md", "bugs/BUG-9999.md"}), 6);
  expect_index_matches_text(dir, "delete");
  EXPECT_EQ(t.replace_doc_ids({"bugs/BUG-2203.md"}, {row("bugs/BUG-2203.md", 0, "Rewritten: sensor alarm", 0.9f)}), 3);
  expect_index_matches_text(dir, "replace_doc_ids");
  t.delete_all();
  expect_index_matches_text(dir, "delete_all");
  t.merge_insert({row("bugs/BUG-2400.md", 0, "Display battery warning", 0.3f)});
  expect_index_matches_text(dir, "insert after delete_all");
}

TEST(FullTextWrites, TheEnginesOwnWritesKeepTheIndexExact) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table(kTable, 2);
  t.merge_insert({row("bugs/BUG-2100.md", 0, "Before the index existed", 0.1f)});
  t.create_fts_index();
  expect_index_matches_text(dir, "built");
  write_everything(t, dir);
  auto hits = t.hybrid_search({0.3f, 0.7f}, "battery", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].row.id, "bugs/BUG-2400.md::chunk-0000");
}

// Plain SQL, as a program that knows nothing of this engine writes, is indexed by the triggers.
// Large writes let the index merge its segments only when many have piled up on a level; it
// must stay the exact index of the text through those merges, and SQLite's own check of the
// index against the table must pass.
TEST(FullTextWrites, ManyLargeWritesKeepTheIndexExactThroughItsMerges) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table(kTable, 2);
  t.create_fts_index();
  const std::vector<std::string> words = {"locker", "door", "retry", "parcel", "winter", "battery", "plain", "sensor"};
  // 40 writes of 1,200 rows: new rows, a sixth of them replacing earlier rows with new text,
  // and every fifth write also deleting a few documents, so that level after level fills.
  for (int w = 0; w < 40; ++w) {
    std::vector<Row> batch;
    for (int i = 0; i < 1200; ++i) {
      const int n = i % 6 == 0 && w > 0 ? (w - 1) * 1000 + i : w * 1000 + i;
      const std::string doc = "bugs/BUG-" + std::to_string(10000 + n / 3) + ".md";
      std::string text = "Ticket " + std::to_string(n) + " write " + std::to_string(w) + ": ";
      for (int k = 0; k < 6; ++k) text += words[static_cast<std::size_t>((n * 7 + k * 3 + w) % 8)] + " ";
      text += "needs review";
      batch.push_back(row(doc, n % 3, text, 0.001f * static_cast<float>(i)));
    }
    t.merge_insert(batch);
    if (w % 5 == 4) {
      t.delete_doc_ids({"bugs/BUG-" + std::to_string(10000 + w * 300) + ".md",
                        "bugs/BUG-" + std::to_string(10001 + w * 300) + ".md"});
    }
  }
  expect_index_matches_text(dir, "after 40 large writes");
  Raw raw(dir);
  const std::string f = std::string("\"") + kTable + "_fts\"";
  raw.exec("INSERT INTO " + f + "(" + f + ", rank) VALUES ('integrity-check', 1)");
}

TEST(FullTextWrites, PlainSqlWritesOfAnotherProgramAreIndexed) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table(kTable, 2);
  t.create_fts_index();
  t.merge_insert(
      {row("bugs/BUG-2291.md", 0, "Locker door jams", 0.1f), row("bugs/BUG-2291.md", 1, "Retry queue", 0.2f)});
  {
    Raw raw(dir);
    const std::string q = std::string("\"") + kTable + "\"";
    raw.exec("INSERT INTO " + q +
             "(id, doc_id, text) VALUES ('adr/ADR-007.md::chunk-0000', 'adr/ADR-007.md', "
             "'Decision record about parcel lockers')");
    raw.exec("UPDATE " + q + " SET text = 'Locker door sticks in winter' WHERE id = 'bugs/BUG-2291.md::chunk-0000'");
    raw.exec("DELETE FROM " + q + " WHERE id = 'bugs/BUG-2291.md::chunk-0001'");
  }
  expect_index_matches_text(dir, "plain SQL");
  t.merge_insert({row("bugs/BUG-2292.md", 0, "Winter lockers again", 0.4f)});
  expect_index_matches_text(dir, "engine after plain SQL");
  auto hits = t.hybrid_search({1.0f, 0.0f}, "winter", 10);
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.row.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "bugs/BUG-2291.md::chunk-0000"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "bugs/BUG-2291.md::chunk-0001"), ids.end());
}

// A file whose index triggers fire for every row, as files made before the engine kept the
// index itself: the engine's writes must not index a row twice.
TEST(FullTextWrites, FilesWithTriggersForEveryRowStayExact) {
  TempDir dir;
  {
    Database db(dir.path());
    Table t = db.create_table(kTable, 2);
    t.create_fts_index();
    t.merge_insert({row("bugs/BUG-2100.md", 0, "Written before the upgrade", 0.1f)});
  }
  {
    Raw raw(dir);
    const std::string q = std::string("\"") + kTable + "\"";
    const std::string f = std::string("\"") + kTable + "_fts\"";
    const std::string name = std::string(kTable) + "_fts";
    raw.exec("DROP TRIGGER \"" + name + "_ai\"; DROP TRIGGER \"" + name + "_ad\"; DROP TRIGGER \"" + name + "_au\"");
    raw.exec("CREATE TRIGGER \"" + name + "_ai\" AFTER INSERT ON " + q + " BEGIN INSERT INTO " + f +
             "(rowid, text) VALUES (new.rowid, new.text); END");
    raw.exec("CREATE TRIGGER \"" + name + "_ad\" AFTER DELETE ON " + q + " BEGIN INSERT INTO " + f + "(" + f +
             ", rowid, text) VALUES ('delete', old.rowid, old.text); END");
    raw.exec("CREATE TRIGGER \"" + name + "_au\" AFTER UPDATE OF text ON " + q + " BEGIN INSERT INTO " + f + "(" + f +
             ", rowid, text) VALUES ('delete', old.rowid, old.text); INSERT INTO " + f +
             "(rowid, text) VALUES (new.rowid, new.text); END");
  }
  Database db(dir.path());
  Table t = db.open_table(kTable);
  write_everything(t, dir);
  // And plain SQL still gets indexed afterwards.
  {
    Raw raw(dir);
    raw.exec(std::string("INSERT INTO \"") + kTable +
             "\"(id, doc_id, text) VALUES ('adr/ADR-009.md::chunk-0000', 'adr/ADR-009.md', 'Plain row')");
  }
  expect_index_matches_text(dir, "plain SQL after the engine");
}

}  // namespace
}  // namespace kesto
