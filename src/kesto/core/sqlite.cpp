#include "kesto/core/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "kesto/core/clock.hpp"

namespace kesto::sqlite {

static_assert(kReadOnlyCode == SQLITE_READONLY);

namespace {

[[noreturn]] void raise_default(const std::string& message, int code) {
  throw SqliteError(message, code);
}

// SQLite counts every allocation of the process under one global lock unless told otherwise,
// which lets threads that each read on their own connection wait for one another. Set before
// the library's first use; if someone initialised it already, it keeps its defaults.
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, const OpenOptions& options)
    : raise_(options.raise ? options.raise : raise_default) {
  configure_library();
  int flags = 0;
  std::string name;
  switch (options.mode) {
    case OpenMode::read_only:
      name = file_uri(path) + "?mode=ro";
      flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      break;
    case OpenMode::create:
      name = path.string();
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::read_write:
      name = path.string();
      flags = SQLITE_OPEN_READWRITE;
      break;
  }
  if (options.full_mutex) flags |= SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    fail(message, rc & 0xFF);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, options.extended_codes ? 1 : 0);
  if (options.mode != OpenMode::read_only) {
    // A WAL database keeps its -wal and -shm files when the last connection closes. Every
    // later connection, a reader too, needs the shared-memory file; made once and kept, it is
    // there to map even when the disk has filled up since, so the database still opens and
    // answers reads. The kept log is cut back to a small size at each checkpoint.
    int keep = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    sqlite3_exec(db_, "PRAGMA journal_size_limit = 1048576", nullptr, nullptr, nullptr);
  }
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

void Connection::fail(int rc) const {
  const char* message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  fail(message ? message : "unknown database error", rc & 0xFF);
}

void Connection::fail(const std::string& message, int code) const {
  raise_(message, code);
  // A Raise that returns breaks its contract; the failure must still not pass as success.
  throw SqliteError(message, code);
}

void Connection::exec(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return;
  std::string message = error ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  fail(message, rc & 0xFF);
}

void Connection::exec_waiting(const std::string& sql) {
  auto deadline = monotonic_now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    if (rc == SQLITE_OK) return;
    int primary = rc & 0xFF;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || monotonic_now() > deadline) {
      fail(message, primary);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Connection::try_exec(const std::string& sql) noexcept {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

void Connection::use_wal() {
  exec_waiting("PRAGMA journal_mode = WAL");
  exec_waiting("PRAGMA synchronous = NORMAL");
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::file_has_moved() const {
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

std::string Connection::file_name() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? name : "";
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// ---- Statement --------------------------------------------------------------------------

Statement::Statement(const Connection& connection, std::string_view sql) : connection_(connection) {
  int rc = sqlite3_prepare_v2(connection_.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(connection_.handle());
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    connection_.fail(message, rc & 0xFF);
  }
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) connection_.fail(rc);
}

Statement& Statement::bind(int index, std::string_view value) {
  check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_borrowed(int index, std::string_view value) {
  check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_blob_borrowed(int index, std::string_view bytes) {
  // A null pointer would bind NULL, not an empty blob.
  static const char empty = 0;
  const char* data = bytes.data() ? bytes.data() : &empty;
  check(sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes.size()), SQLITE_STATIC));
  return *this;
}

int Statement::parameter_index(const char* name) const {
  int index = sqlite3_bind_parameter_index(stmt_, name);
  if (index == 0) connection_.fail(std::string("no parameter named ") + name, 0);
  return index;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_.fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_NULL:
      return ColumnType::null;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::text;
  }
}

std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

const void* Statement::blob(int column, std::size_t& size) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return p;
}

// ---- Transaction ------------------------------------------------------------------------

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  connection_.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (kind == Kind::immediate && connection_.file_has_moved()) {
    const std::string file = connection_.file_name();
    connection_.try_exec("ROLLBACK");
    connection_.fail("the database file " + file +
                         " was removed or replaced while this process had it open; nothing was written "
                         "(restart the process to open the store anew)",
                     SQLITE_IOERR);
  }
}

Transaction::~Transaction() {
  if (!done_ && connection_.in_transaction()) connection_.try_exec("ROLLBACK");
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  done_ = true;
}

// ---- URIs -------------------------------------------------------------------------------

std::string file_uri(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : std::filesystem::absolute(path).string()) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kesto::sqlite
