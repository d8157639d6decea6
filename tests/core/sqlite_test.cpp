#include "kesto/core/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace kesto::sqlite {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;

// The error kind a store of its own would raise, to show that failures keep the caller's kind.
class StoreError : public RuntimeError {
 public:
  StoreError(const std::string& message, int code) : RuntimeError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

[[noreturn]] void raise_store_error(const std::string& message, int code) {
  throw StoreError(message, code);
}

OpenOptions creating() {
  return OpenOptions{.mode = OpenMode::create, .raise = raise_store_error};
}

std::int64_t count(const Connection& db, const std::string& table) {
  Statement st(db, "SELECT count(*) FROM " + table);
  EXPECT_TRUE(st.step());
  return st.int64(0);
}

TEST(SqliteOpen, ReadOnlyOpenOfAMissingFileCreatesNothing) {
  TempDir tmp;
  const stdfs::path dir = tmp / "graph";
  const stdfs::path file = dir / "graph.db";
  for (OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
    EXPECT_THROW(Connection db(file, OpenOptions{.mode = mode, .raise = raise_store_error}), StoreError);
    EXPECT_FALSE(stdfs::exists(dir));
  }
  stdfs::create_directories(dir);
  EXPECT_THROW(Connection db(file, OpenOptions{.mode = OpenMode::read_only}), SqliteError);
  EXPECT_TRUE(stdfs::is_empty(dir));
}

TEST(SqliteOpen, ReadOnlyConnectionSeesCommittedRowsAndRefusesWrites) {
  TempDir tmp;
  const stdfs::path file = tmp / "notes ä %.db";  // URI-escaped when opened read-only
  {
    Connection db(file, creating());
    db.use_wal();
    db.exec("CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT)");
    db.exec("INSERT INTO notes VALUES ('ADR-007', 'Kesto keeps its graph in SQLite')");
  }
  Connection reader(file, OpenOptions{.mode = OpenMode::read_only, .raise = raise_store_error});
  EXPECT_EQ(count(reader, "notes"), 1);
  try {
    reader.exec("INSERT INTO notes VALUES ('BUG-2291', 'lost write')");
    FAIL() << "a read-only connection wrote";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), kReadOnlyCode);
    EXPECT_STREQ(e.what(), "attempt to write a readonly database");
  }
  EXPECT_EQ(count(reader, "notes"), 1);
}

TEST(SqliteOpen, UseWalSwitchesTheJournal) {
  TempDir tmp;
  Connection db(tmp / "vectors.sqlite3", creating());
  db.use_wal();
  Statement st(db, "PRAGMA journal_mode");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "wal");
}

TEST(SqliteBusy, SecondWriterWaitsForTheFirstInsteadOfFailing) {
  TempDir tmp;
  const stdfs::path file = tmp / "graph.db";
  Connection first(file, creating());
  first.use_wal();
  first.exec("CREATE TABLE edges(from_id TEXT, to_id TEXT)");
  Connection second(file, creating());

  auto holder = std::make_unique<Transaction>(first, Transaction::Kind::immediate);
  first.exec("INSERT INTO edges VALUES ('US-1042', 'BUG-2291')");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->commit();
  });
  const auto started = std::chrono::steady_clock::now();
  std::optional<Transaction> waiting;
  std::string failure;
  try {
    // Without the busy time-out this fails at once with "database is locked".
    waiting.emplace(second, Transaction::Kind::immediate);
  } catch (const StoreError& e) {
    failure = e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  release.join();
  ASSERT_TRUE(waiting.has_value()) << failure;
  second.exec("INSERT INTO edges VALUES ('US-1042', 'ADR-007')");
  waiting->commit();
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(count(first, "edges"), 2);
}

TEST(SqliteTransaction, LeavingWithoutCommitRollsBack) {
  TempDir tmp;
  Connection db(tmp / "graph.db", creating());
  db.exec("CREATE TABLE nodes(id TEXT PRIMARY KEY)");
  db.exec("INSERT INTO nodes VALUES ('US-1042')");

  // An error thrown by the caller's own code part-way.
  try {
    Transaction tx(db, Transaction::Kind::immediate);
    db.exec("INSERT INTO nodes VALUES ('BUG-2291')");
    throw std::runtime_error("extraction failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "nodes"), 1);

  // A statement of the transaction that fails: the rows written before it go too.
  try {
    Transaction tx(db, Transaction::Kind::deferred);
    db.exec("INSERT INTO nodes VALUES ('ADR-007')");
    db.exec("INSERT INTO nodes VALUES ('US-1042')");
    tx.commit();
    FAIL() << "a duplicate key was accepted";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "nodes"), 1);

  {
    Transaction tx(db, Transaction::Kind::immediate);
    db.exec("INSERT INTO nodes VALUES ('ADR-007')");
    tx.commit();
  }
  EXPECT_EQ(count(db, "nodes"), 2);
}

TEST(SqliteStatement, BoundParametersAreValuesNeverSql) {
  TempDir tmp;
  Connection db(tmp / "vectors.sqlite3", creating());
  db.exec("CREATE TABLE rows(id TEXT, n INTEGER, x REAL, bytes BLOB, note TEXT)");
  const std::string hostile = "x'); DROP TABLE rows; --";
  const std::string non_ascii = "Zoë’s “Übersicht” — 東京 🚀";
  const std::string bytes("\0\x01\xff\"'", 5);
  {
    Statement st(db, "INSERT INTO rows VALUES (?, ?, ?, ?, :note)");
    st.bind(1, hostile)
        .bind(2, std::numeric_limits<std::int64_t>::min())
        .bind(3, -2.5)
        .bind_blob(4, bytes)
        .bind(st.parameter_index(":note"), non_ascii)
        .run();
    st.reset();
    std::string borrowed = "BUG-2291";
    st.bind_borrowed(1, borrowed).bind(2, std::numeric_limits<std::int64_t>::max()).bind_null(3).bind_null(4);
    st.bind_null(5).run();
    EXPECT_EQ(db.changes(), 1);
  }
  Statement st(db, "SELECT id, n, x, bytes, note FROM rows WHERE id = ? ORDER BY rowid");
  st.bind(1, hostile);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), hostile);
  EXPECT_EQ(st.int64(1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(st.column_type(2), ColumnType::real);
  EXPECT_DOUBLE_EQ(st.real(2), -2.5);
  EXPECT_EQ(st.column_type(3), ColumnType::blob);
  std::size_t size = 0;
  const auto* data = static_cast<const char*>(st.blob(3, size));
  EXPECT_EQ(std::string(data, size), bytes);
  EXPECT_EQ(st.text(4), non_ascii);
  EXPECT_FALSE(st.step());

  st.reset();
  st.bind(1, "BUG-2291");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(1), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(st.is_null(2));
  EXPECT_TRUE(st.is_null(3));
  EXPECT_EQ(st.text(4), "");
  EXPECT_EQ(st.column_count(), 5);
  EXPECT_EQ(count(db, "rows"), 2);
}

TEST(SqliteStatement, FailuresRaiseTheCallersKindWithSqlitesMessage) {
  TempDir tmp;
  Connection db(tmp / "graph.db", creating());
  try {
    Statement st(db, "SELEC id FROM nodes");
    FAIL() << "a malformed statement was prepared";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
  }
  db.exec("CREATE TABLE nodes(id TEXT)");
  Statement st(db, "SELECT id FROM nodes WHERE id = :id");
  try {
    st.parameter_index(":seed");
    FAIL() << "an unknown parameter name was accepted";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), 0);
    EXPECT_STREQ(e.what(), "no parameter named :seed");
  }
  EXPECT_FALSE(db.try_exec("DROP TABLE missing"));
  EXPECT_THROW(db.exec("DROP TABLE missing"), StoreError);
}

}  // namespace
}  // namespace kesto::sqlite
