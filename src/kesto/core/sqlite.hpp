#pragma once

// The one way this system talks to SQLite: opening a database file (read-write, creating, or
// read-only by a "mode=ro" URI that never creates anything), one busy time-out for every
// connection, WAL set-up, prepared statements with bound parameters, and transactions that roll
// back unless committed.
//
// Errors: every failure goes through the connection's `Raise` function, so each store keeps its
// own error kind and texts; the message is SQLite's own (or the text given to fail()), the code
// its primary result code. Without a `Raise`, SqliteError is thrown.
//
// Thread safety: a Connection and its statements belong to one thread at a time; the caller
// serialises their use (a full-mutex connection may be shared, but its statements may not).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kesto/core/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kesto::sqlite {

// How long a connection waits for another connection's lock before it reports the database as
// busy. Several processes share one file (the server reading, an ingest and an admin rebuild
// writing), so the wait is generous.
inline constexpr int kBusyTimeoutMs = 10000;

// SQLite's primary result code for a write refused by a read-only database.
inline constexpr int kReadOnlyCode = 8;

// A database failure when the connection has no Raise of its own.
class SqliteError : public RuntimeError {
 public:
  explicit SqliteError(const std::string& message, int code = 0) : RuntimeError(message), code_(code) {}
  const char* kind() const noexcept override { return "SqliteError"; }
  int code() const { return code_; }

 private:
  int code_;
};

// Throws the caller's error kind for `message` and SQLite's primary result `code` (0 when the
// failure is not SQLite's). Must not return.
using Raise = void (*)(const std::string& message, int code);

enum class OpenMode {
  read_write,  // the file must exist
  create,      // the file is created when missing (its directory must exist)
  read_only,   // the file must exist; nothing is ever written or created
};

struct OpenOptions {
  OpenMode mode = OpenMode::read_write;
  // Lets several threads share the connection (each call takes SQLite's own lock).
  bool full_mutex = false;
  // Result codes as SQLite's extended codes; fail() still reports the primary code.
  bool extended_codes = false;
  Raise raise = nullptr;
};

class Connection {
 public:
  // Opens `path` as the options say, with the busy time-out set. A connection that may write
  // leaves a WAL database's -wal and -shm files in place when it closes, so a later open
  // finds them even on a full disk. Raises SQLite's message when
  // the file cannot be opened (in read_only and read_write mode also when it is missing); then
  // nothing is left open.
  Connection(const std::filesystem::path& path, const OpenOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more SQL statements without parameters. Raises on failure.
  void exec(const std::string& sql);
  // As exec, but a lock that SQLite reports as busy without waiting (switching a new file to WAL
  // or creating a schema while another connection does the same) is retried until the busy
  // time-out has passed.
  void exec_waiting(const std::string& sql);
  // As exec, reporting failure by the result instead of raising. Never throws.
  bool try_exec(const std::string& sql) noexcept;

  // Journal mode WAL and synchronous NORMAL, each as exec_waiting.
  void use_wal();

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // Whether the file this connection opened is no longer the one at its path (unlinked, or
  // another file renamed over it): SQLite's own check of the open file's inode against the path's.
  // False for a database without a file of its own.
  bool file_has_moved() const;
  // The path of the connection's main database file; empty for one without a file.
  std::string file_name() const;

  // Raises SQLite's current message for result code `rc`.
  [[noreturn]] void fail(int rc) const;
  // Raises `message` with `code`.
  [[noreturn]] void fail(const std::string& message, int code) const;

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  Raise raise_;
};

enum class ColumnType { integer, real, text, blob, null };

// One prepared statement of a connection, finalized on destruction. Parameters count from 1;
// columns from 0. Every failure raises through the connection.
class Statement {
 public:
  Statement(const Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds a copy of the text.
  Statement& bind(int index, std::string_view value);
  // Binds the text without copying it: it must stay unchanged until the statement is reset.
  Statement& bind_borrowed(int index, std::string_view value);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind_null(int index);
  Statement& bind_blob(int index, std::string_view bytes);
  // Binds the bytes without copying them: they must stay unchanged until the statement is reset.
  Statement& bind_blob_borrowed(int index, std::string_view bytes);
  // The index of the named parameter (":name"); raises "no parameter named <name>" when the
  // statement has none of that name.
  int parameter_index(const char* name) const;

  // Runs to the next row: true while a row is available, false when done.
  bool step();
  // Runs to the end, ignoring rows.
  void run();
  // Makes the statement ready for another run and clears its parameters.
  void reset();

  int column_count() const;
  ColumnType column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == ColumnType::null; }
  std::int64_t int64(int column) const;
  double real(int column) const;
  // The column's bytes as text (a NULL gives the empty text).
  std::string text(int column) const;
  // The column's bytes as stored, valid until the next step or reset; `size` receives their
  // number.
  const void* blob(int column, std::size_t& size) const;

 private:
  void check(int rc) const;

  const Connection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction on one connection that rolls back when it ends without commit(), also on an
// error. `immediate` takes the write lock at once (waiting out the busy time-out), so two
// writers queue instead of one failing halfway and the reads inside see one snapshot; it then
// raises (SQLite's I/O error code, a message naming the file) when the connection's file was
// removed or replaced under it, since whatever it wrote would vanish with the process.
class Transaction {
 public:
  enum class Kind { deferred, immediate };
  Transaction(Connection& connection, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Raises when the commit fails; the transaction is then rolled back at destruction.
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

// "file:" and the absolute form of `path` with every byte but unreserved characters and "/"
// escaped, for opening by URI.
std::string file_uri(const std::filesystem::path& path);

// `name` as an SQL identifier in double quotes, inner quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace kesto::sqlite
