#include "kesto/stores/vector_engine.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "kesto/core/random.hpp"
#include "kesto/stores/fts_topk.hpp"
#include "kesto/stores/vector_engine_detail.hpp"

namespace kesto::stores::vectordb {

using namespace detail;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr std::size_t kMaxNameLength = 200;
// Bound variables per statement stay well below SQLite's limit.
constexpr std::size_t kMaxBoundIds = 500;

void validate_name(const std::string& name) {
  bool ok = !name.empty() && name.size() <= kMaxNameLength;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  std::string lowered = text::ascii_lower(name);
  if (lowered.starts_with("_kesto") || lowered.starts_with("sqlite_")) ok = false;
  if (!ok) throw ValueError("invalid table name: " + quote(name));
}

std::string encode_vector(const std::vector<float>& v) {
  std::string blob(v.size() * sizeof(float), '\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!v.empty()) std::memcpy(blob.data(), v.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto bits = std::bit_cast<std::uint32_t>(v[i]);
      for (int b = 0; b < 4; ++b)
        blob[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
  }
  return blob;
}

// A fresh generation number: random, so a table dropped and created again never repeats the
// generation of its predecessor and a cached copy of the old rows is never taken for the new.
std::int64_t fresh_generation() {
  return static_cast<std::int64_t>(random_u64() >> 2);
}

// Runs `write` in one write transaction on the writing connection and carries the table's
// cached vectors along: `write` records every row it changes, and when a snapshot of the
// generation the transaction starts from is cached, the snapshot of the generation it ends at
// is built from it and published together with the commit. No search after a write of this
// process loads the table again.
template <typename Write>
std::int64_t write_rows(Connection& c, const std::string& table, std::size_t rows, Write&& write) {
  std::lock_guard lock(c.mutex);
  BulkCache bulk(c, rows);
  Transaction tx(c.db, Transaction::Kind::immediate);
  const CatalogEntry entry = c.require_entry(table);
  auto cache = c.cache_of(entry.name);
  // The rows before the write: cached, or the table's map of this generation, which the write
  // then carries along as a search would.
  auto base = find_snapshot(*cache, entry);
  if (!base) base = mapped_snapshot(c, c.db, entry);
  VectorChanges changes;
  changes.tracking = base != nullptr;
  if (entry.fts) {
    // Checked in every write: another program may have made the triggers anew meanwhile.
    ensure_fts_triggers(c, entry.name);
    if (rows >= BulkCache::kRows) tune_fts(c, entry.name);
    changes.fts = quote_identifier(fts_name(entry.name));
    c.exec(std::string("INSERT INTO ") + quote_identifier(kFtsOwner) + " VALUES (1)");
  }
  const std::int64_t result = write(changes);
  index_text(c, changes);
  if (entry.fts) c.exec(std::string("DELETE FROM ") + quote_identifier(kFtsOwner));
  c.bump_generation(table);
  std::shared_ptr<const CacheSnapshot> next;
  if (base && changes.tracking) next = apply_changes(*base, changes);
  MutexLock swap(cache->swap);
  tx.commit();
  if (next) {
    cache->recent.insert(cache->recent.begin(), std::move(next));
    if (cache->recent.size() > detail::kRecentSnapshots) cache->recent.resize(detail::kRecentSnapshots);
  }
  {
    MutexLock written(c.written_mutex);
    c.written.insert(text::ascii_lower(entry.name));
  }
  // A clear rebuilds the index wholesale; the ranking then reads its lists again.
  if (entry.fts && !changes.cleared)
    full_text_rows_written(c.db, fts_name(entry.name), entry.generation, changes.indexed);
  return result;
}

}  // namespace

namespace detail {

[[noreturn]] void raise_engine_error(const std::string& message, int) {
  throw EngineError(message);
}

// Decodes a little-endian float32 blob into `out` (which holds blob_size / 4 floats).
void decode_vector(const void* blob, std::size_t blob_size, float* out) {
  if (blob_size == 0) return;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, blob, blob_size);
  } else {
    const auto* bytes = static_cast<const unsigned char*>(blob);
    for (std::size_t i = 0; i < blob_size / 4; ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[i * 4 + static_cast<std::size_t>(b)]} << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
}

void bind_optional(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, std::string_view(*value));
  } else {
    st.bind_null(index);
  }
}

// As bind_optional, without a copy: the text must stay until the statement is reset.
void bind_optional_borrowed(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind_borrowed(index, std::string_view(*value));
  } else {
    st.bind_null(index);
  }
}

std::optional<std::string> optional_text(const sqlite::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.text(column);
}

std::vector<float> vector_of(const sqlite::Statement& st, int column) {
  std::size_t n = 0;
  const void* p = st.blob(column, n);
  std::vector<float> out(n / 4);
  if (p && n >= 4) decode_vector(p, out.size() * 4, out.data());
  return out;
}

Row row_of(const sqlite::Statement& st) {
  return Row{st.text(0), optional_text(st, 1), optional_text(st, 2), vector_of(st, 3), optional_text(st, 4)};
}

void check_width(const std::vector<float>& v, std::size_t dimension, const std::string& table,
                 const std::string& what) {
  if (v.size() != dimension) {
    throw ValueError(what + " has " + std::to_string(v.size()) + " values but table " + quote(table) +
                     " holds vectors of " + std::to_string(dimension));
  }
}

std::optional<CatalogEntry> catalog_entry(const sqlite::Connection& db, const std::string& name) {
  sqlite::Statement st(
      db, std::string("SELECT name, dim, gen, fts FROM ") + quote_identifier(kCatalog) + " WHERE name = ?");
  st.bind(1, std::string_view(name));
  if (!st.step()) return std::nullopt;
  return CatalogEntry{st.text(0), static_cast<std::size_t>(st.int64(1)), st.int64(2), st.int64(3) != 0};
}

std::optional<std::pair<std::int64_t, std::int64_t>> rowid_range(const sqlite::Connection& db,
                                                                 const std::string& table) {
  // One subquery each: SQLite reads a lone min() or max() of the row id off the end of the
  // table, but scans the whole table for the two in one select.
  const std::string t = quote_identifier(table);
  sqlite::Statement bounds(db, "SELECT (SELECT min(rowid) FROM " + t + "), (SELECT max(rowid) FROM " + t + ")");
  bounds.step();
  if (bounds.is_null(0)) return std::nullopt;
  return std::make_pair(bounds.int64(0), bounds.int64(1));
}

CatalogEntry require_entry(const sqlite::Connection& db, const std::string& name) {
  auto entry = catalog_entry(db, name);
  if (!entry) throw TableNotFoundError("table " + quote(name) + " was not found");
  return *entry;
}

}  // namespace detail

// ---- Database ---------------------------------------------------------------------------

namespace {

// Gives every table the index on doc_id that exact look-ups and document deletes go through,
// for files written before tables carried it. Only what is missing is built, so an up-to-date
// file is not written; a failure (a full disk, a read-only file) leaves the table as it was and
// its look-ups scan as before.
void add_missing_doc_id_indexes(Connection& c) {
  std::vector<std::string> tables;
  {
    Statement st(c.db, std::string("SELECT name FROM ") + quote_identifier(kCatalog));
    while (st.step()) tables.push_back(st.text(0));
  }
  for (const auto& table : tables) {
    const std::string index = table + "__doc_id";
    if (!has_schema_object(c.db, "table", table) || has_schema_object(c.db, "index", index)) continue;
    c.db.try_exec("CREATE INDEX IF NOT EXISTS " + quote_identifier(index) + " ON " + quote_identifier(table) +
                  "(doc_id)");
  }
}

// Opens the database file. Only a file without the engine's catalog is written here (its
// journal mode, vacuum mode and catalog are set up once, when it is made); opening a file that
// has them writes nothing, so a store on a full disk still opens and answers reads. A writer
// (`migrate`) also adds what older files lack.
std::shared_ptr<Connection> open_connection(const stdfs::path& directory, const stdfs::path& path_, bool create,
                                            bool migrate) {
  if (create) {
    std::error_code ec;
    stdfs::create_directories(directory, ec);
    if (ec) raise_os_error(ec.value(), directory.string());
  }
  try {
    auto c = std::make_shared<Connection>(path_, create);
    // Index pages of a large table stay in memory, so a write costs the same however big the
    // table has grown.
    c->db.exec_waiting(BulkCache::kUsual);
    if (!has_schema_object(c->db, "table", kCatalog)) {
      // auto_vacuum only takes effect before the first table exists; later it changes nothing.
      c->db.exec_waiting("PRAGMA auto_vacuum = INCREMENTAL");
      c->db.use_wal();
      c->db.exec_waiting(std::string("CREATE TABLE IF NOT EXISTS ") + quote_identifier(kCatalog) +
                         "(name TEXT PRIMARY KEY COLLATE NOCASE, dim INTEGER NOT NULL CHECK (dim > 0), "
                         "gen INTEGER NOT NULL, fts INTEGER NOT NULL DEFAULT 0)");
    } else {
      // Connection-local: the file is not written.
      c->db.exec_waiting("PRAGMA synchronous = NORMAL");
      if (migrate) add_missing_doc_id_indexes(*c);
    }
    return c;
  } catch (const EngineError& e) {
    throw EngineError("cannot open " + quote(path_.string()) + ": " + e.what());
  }
}

}  // namespace

Database::Database(const std::filesystem::path& directory, OpenMode mode)
    : directory_(directory), path_(directory / kDatabaseFileName), mode_(mode) {
  if (mode_ == OpenMode::create) connection_ = open_connection(directory_, path_, true, true);
}

std::shared_ptr<Connection> Database::connection(bool create) {
  std::lock_guard lock(open_mutex_);
  if (connection_) return connection_;
  std::error_code ec;
  const bool present = stdfs::exists(path_, ec);
  if (!present && !create) return nullptr;
  connection_ = open_connection(directory_, path_, !present, mode_ == OpenMode::create);
  return connection_;
}

Table Database::open_table(const std::string& name) {
  auto connection = this->connection(false);
  if (!connection) throw TableNotFoundError("table " + quote(name) + " was not found");
  std::lock_guard lock(connection->mutex);
  auto entry = connection->require_entry(name);
  return Table(connection, entry.name, entry.dimension);
}

Table Database::create_table(const std::string& name, std::size_t dimension) {
  validate_name(name);
  if (dimension == 0 || dimension > 1'000'000) {
    throw ValueError("invalid vector width " + std::to_string(dimension) + " for table " + quote(name));
  }
  auto connection = this->connection(true);
  std::lock_guard lock(connection->mutex);
  Connection& c = *connection;
  Transaction tx(c.db, Transaction::Kind::immediate);
  if (c.catalog_entry(name)) throw TableExistsError("table " + quote(name) + " already exists");
  {
    Statement st(c.db, std::string("INSERT INTO ") + quote_identifier(kCatalog) + "(name, dim, gen) VALUES (?, ?, ?)");
    st.bind(1, std::string_view(name)).bind(2, static_cast<std::int64_t>(dimension)).bind(3, fresh_generation()).run();
  }
  const std::string t = quote_identifier(name);
  c.exec("CREATE TABLE " + t +
         "(id TEXT, doc_id TEXT, text TEXT, vector BLOB CHECK (vector IS NULL OR length(vector) = " +
         std::to_string(dimension * sizeof(float)) + "), metadata TEXT)");
  c.exec("CREATE UNIQUE INDEX " + quote_identifier(name + "__id") + " ON " + t + "(id)");
  c.exec("CREATE INDEX " + quote_identifier(name + "__doc_id") + " ON " + t + "(doc_id)");
  tx.commit();
  return Table(connection, name, dimension);
}

void Database::drop_table(const std::string& name) {
  auto connection = this->connection(false);
  if (!connection) throw TableNotFoundError("table " + quote(name) + " was not found");
  std::lock_guard lock(connection->mutex);
  Connection& c = *connection;
  {
    Transaction tx(c.db, Transaction::Kind::immediate);
    auto entry = c.require_entry(name);
    c.exec("DROP TABLE IF EXISTS " + quote_identifier(fts_name(entry.name)));
    c.tuned_fts.erase(text::ascii_lower(entry.name));
    c.exec("DROP TABLE IF EXISTS " + quote_identifier(entry.name));
    Statement st(c.db, std::string("DELETE FROM ") + quote_identifier(kCatalog) + " WHERE name = ?");
    st.bind(1, std::string_view(entry.name)).run();
    tx.commit();
  }
  c.forget_cache(name);
  remove_map(c.maps_dir, name);
  // Hand the freed pages back to the file system; a failure here loses nothing.
  c.db.try_exec("PRAGMA incremental_vacuum");
}

bool Database::has_table(const std::string& name) {
  auto connection = this->connection(false);
  if (!connection) return false;
  std::lock_guard lock(connection->mutex);
  return connection->catalog_entry(name).has_value();
}

std::vector<std::string> Database::table_names() {
  auto connection = this->connection(false);
  if (!connection) return {};
  std::lock_guard lock(connection->mutex);
  Statement st(connection->db, std::string("SELECT name FROM ") + quote_identifier(kCatalog));
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.text(0));
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Table ------------------------------------------------------------------------------

namespace {

// The stored form of the rows' vectors: on a little-endian machine the floats themselves,
// bound without a copy; elsewhere an encoded copy of each.
class VectorBlobs {
 public:
  // Checks every row's width first; throws ValueError before anything is written.
  VectorBlobs(const std::vector<Row>& rows, std::size_t dimension, const std::string& table) : rows_(rows) {
    for (const auto& row : rows) check_width(row.vector, dimension, table, "the vector of row " + quote(row.id));
    if constexpr (std::endian::native != std::endian::little) {
      copies_.reserve(rows.size());
      for (const auto& row : rows) copies_.push_back(encode_vector(row.vector));
    }
  }

  // Valid while the rows are.
  std::string_view operator[](std::size_t i) const {
    if constexpr (std::endian::native != std::endian::little) return copies_[i];
    const std::vector<float>& v = rows_[i].vector;
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)};
  }

 private:
  const std::vector<Row>& rows_;
  std::vector<std::string> copies_;
};

// Rows per multi-row INSERT: six bound values each, well below SQLite's limit.
constexpr std::size_t kInsertRows = 64;

// The merge of merge_insert, inside the caller's write transaction. Stored ids are rewritten
// in storage order and new ids appended after them, many rows per statement: the full-text
// index then receives the whole batch in ascending row order and writes it out once, at
// commit, where rows arriving out of order would make it flush its pending terms each time.
// New rows get the places SQLite would give them, one after the highest stored row.
void merge_rows(Connection& c, const std::string& table, const std::vector<Row>& rows, const VectorBlobs& blobs,
                VectorChanges& changes) {
  if (rows.empty()) return;
  const std::string t = quote_identifier(table);
  // Each id once: its last row, at the place of its first.
  std::unordered_map<std::string_view, std::size_t> last_of;
  std::vector<std::string_view> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [slot, inserted] = last_of.try_emplace(rows[i].id, i);
    if (inserted) {
      ids.push_back(rows[i].id);
    } else {
      slot->second = i;
    }
  }
  struct Update {
    std::int64_t rowid;
    std::size_t row;
    std::optional<std::string> old_text;
  };
  std::vector<Update> updates;
  std::vector<std::size_t> inserts;
  {
    // The old text only goes to the full-text index, so it is read only for one.
    const bool indexed = !changes.fts.empty();
    Statement find(c.db, std::string("SELECT rowid") + (indexed ? ", text" : "") + " FROM " + t + " WHERE id = ?");
    for (std::string_view id : ids) {
      find.bind_borrowed(1, id);
      if (find.step()) {
        updates.push_back({find.int64(0), last_of[id], indexed ? optional_text(find, 1) : std::nullopt});
      } else {
        inserts.push_back(last_of[id]);
      }
      find.reset();
    }
  }
  std::sort(updates.begin(), updates.end(), [](const Update& a, const Update& b) { return a.rowid < b.rowid; });
  // Every value is bound without a copy: the rows outlive each statement's run.
  auto bind_row = [&](Statement& st, int first, std::size_t i) {
    const Row& row = rows[i];
    st.bind_borrowed(first, std::string_view(row.id));
    bind_optional_borrowed(st, first + 1, row.doc_id);
    bind_optional_borrowed(st, first + 2, row.text);
    st.bind_blob_borrowed(first + 3, blobs[i]);
    bind_optional_borrowed(st, first + 4, row.metadata);
  };
  if (!updates.empty()) {
    Statement st(c.db, "UPDATE " + t + " SET doc_id = ?, text = ?, vector = ?, metadata = ? WHERE rowid = ?");
    for (const Update& u : updates) {
      const Row& row = rows[u.row];
      bind_optional_borrowed(st, 1, row.doc_id);
      bind_optional_borrowed(st, 2, row.text);
      st.bind_blob_borrowed(3, blobs[u.row]);
      bind_optional_borrowed(st, 4, row.metadata);
      st.bind(5, u.rowid);
      st.run();
      st.reset();
      changes.index(u.rowid, false, u.old_text);
      changes.index(u.rowid, true, row.text);
      changes.set(u.rowid, &row.vector);
    }
  }
  if (inserts.empty()) return;
  std::int64_t next = 1;
  {
    Statement st(c.db, "SELECT max(rowid) FROM " + t);
    if (st.step() && !st.is_null(0)) next = st.int64(0) + 1;
  }
  // Past the largest row id SQLite picks free ids at random; that table keeps working, but its
  // cached vectors are loaded afresh.
  const bool explicit_rowids =
      next > 0 && next <= std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(inserts.size());
  if (!explicit_rowids) changes.tracking = false;
  auto statement_for = [&](std::size_t count) {
    std::string sql = "INSERT INTO " + t + "(rowid, id, doc_id, text, vector, metadata) VALUES ";
    for (std::size_t k = 0; k < count; ++k) sql += k == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
    return sql;
  };
  std::optional<Statement> full;
  // Without explicit row ids, one row per statement, so that each row's id is known.
  const std::size_t per_statement = explicit_rowids ? kInsertRows : 1;
  for (std::size_t start = 0; start < inserts.size(); start += per_statement) {
    const std::size_t count = std::min(per_statement, inserts.size() - start);
    std::optional<Statement> partial;
    Statement* st = nullptr;
    if (count == kInsertRows) {
      if (!full) full.emplace(c.db, statement_for(kInsertRows));
      st = &*full;
    } else {
      partial.emplace(c.db, statement_for(count));
      st = &*partial;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = inserts[start + k];
      const int first = static_cast<int>(k * 6 + 1);
      if (explicit_rowids) {
        const std::int64_t rowid = next + static_cast<std::int64_t>(start + k);
        st->bind(first, rowid);
        changes.set(rowid, &rows[i].vector);
      } else {
        st->bind_null(first);
      }
      bind_row(*st, first + 1, i);
    }
    st->run();
    st->reset();
    if (explicit_rowids) {
      for (std::size_t k = 0; k < count; ++k) {
        changes.index(next + static_cast<std::int64_t>(start + k), true, rows[inserts[start + k]].text);
      }
    } else if (!changes.fts.empty()) {
      // One row per statement here, so the last row id is the row's own.
      Statement last(c.db, "SELECT last_insert_rowid()");
      last.step();
      changes.index(last.int64(0), true, rows[inserts[start]].text);
    }
  }
}

// The deletion of delete_doc_ids, inside the caller's write transaction; the rows deleted.
// Rows go in ascending order, as the full-text index takes them without a flush.
std::int64_t delete_docs_in(Connection& c, const std::string& table, const std::vector<std::string>& doc_ids,
                            VectorChanges& changes) {
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> found;  // rowid, text
  for (std::size_t start = 0; start < doc_ids.size(); start += kMaxBoundIds) {
    std::size_t end = std::min(doc_ids.size(), start + kMaxBoundIds);
    // The old text only goes to the full-text index, so it is read only for one.
    const bool indexed = !changes.fts.empty();
    std::string sql = std::string("SELECT rowid") + (indexed ? ", text" : "") + " FROM " + quote_identifier(table) +
                      " WHERE doc_id IN (";
    for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
    sql += ")";
    Statement st(c.db, sql);
    for (std::size_t i = start; i < end; ++i) st.bind(static_cast<int>(i - start + 1), std::string_view(doc_ids[i]));
    while (st.step()) found.emplace_back(st.int64(0), indexed ? optional_text(st, 1) : std::nullopt);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  found.erase(std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  if (found.empty()) return 0;
  Statement st(c.db, "DELETE FROM " + quote_identifier(table) + " WHERE rowid = ?");
  std::int64_t deleted = 0;
  for (const auto& [rowid, text] : found) {
    changes.index(rowid, false, text);
    st.bind(1, rowid);
    st.run();
    st.reset();
    deleted += c.db.changes();
    changes.set(rowid, nullptr);
  }
  return deleted;
}

}  // namespace

void Table::merge_insert(const std::vector<Row>& rows) {
  const VectorBlobs blobs(rows, dimension_, name_);
  Connection& c = *connection_;
  write_rows(c, name_, rows.size(), [&](VectorChanges& changes) {
    merge_rows(c, name_, rows, blobs, changes);
    return std::int64_t{0};
  });
}

std::int64_t Table::replace_doc_ids(const std::vector<std::string>& doc_ids, const std::vector<Row>& rows) {
  const VectorBlobs blobs(rows, dimension_, name_);
  Connection& c = *connection_;
  return write_rows(c, name_, rows.size() + doc_ids.size(), [&](VectorChanges& changes) {
    const std::int64_t deleted = delete_docs_in(c, name_, doc_ids, changes);
    merge_rows(c, name_, rows, blobs, changes);
    return deleted;
  });
}

std::vector<Row> Table::rows_of_doc(std::string_view doc_id) {
  Reader reader(*connection_);
  Statement st(reader.db(), "SELECT id, doc_id, text, vector, metadata FROM " + quote_identifier(name_) +
                                " WHERE doc_id = ? ORDER BY rowid");
  st.bind(1, doc_id);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(row_of(st));
  return rows;
}

std::int64_t Table::delete_doc_ids(const std::vector<std::string>& doc_ids) {
  Connection& c = *connection_;
  return write_rows(c, name_, doc_ids.size(),
                    [&](VectorChanges& changes) { return delete_docs_in(c, name_, doc_ids, changes); });
}

namespace {

// The deletion of delete_all, inside the caller's write transaction; the rows deleted.
std::int64_t delete_all_in(Connection& c, const std::string& table, VectorChanges& changes) {
  Statement st(c.db, "DELETE FROM " + quote_identifier(table) + " WHERE id IS NOT NULL");
  st.run();
  const std::int64_t deleted = c.db.changes();
  changes.cleared = true;
  changes.rows.clear();
  Statement left(c.db, "SELECT 1 FROM " + quote_identifier(table) + " LIMIT 1");
  const bool rows_left = left.step();
  if (!changes.fts.empty()) {
    c.exec("INSERT INTO " + changes.fts + "(" + changes.fts + ") VALUES ('delete-all')");
    if (rows_left) {
      c.exec("INSERT INTO " + changes.fts + "(rowid, text) SELECT rowid, text FROM " + quote_identifier(table) +
             " ORDER BY rowid");
    }
  }
  // Rows without an id stay; a snapshot of none would not match them.
  if (rows_left) changes.tracking = false;
  return deleted;
}

}  // namespace

std::int64_t Table::delete_all() {
  Connection& c = *connection_;
  return write_rows(c, name_, BulkCache::kRows,
                    [&](VectorChanges& changes) { return delete_all_in(c, name_, changes); });
}

std::int64_t Table::replace_all(const std::vector<Row>& rows) {
  const VectorBlobs blobs(rows, dimension_, name_);
  Connection& c = *connection_;
  return write_rows(c, name_, std::max<std::size_t>(rows.size(), BulkCache::kRows), [&](VectorChanges& changes) {
    const std::int64_t deleted = delete_all_in(c, name_, changes);
    merge_rows(c, name_, rows, blobs, changes);
    return deleted;
  });
}

std::vector<std::pair<std::int64_t, std::optional<std::string>>> Table::metadata_at_least(std::string_view key,
                                                                                          std::string_view at_least) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
  if (!plain) throw ValueError("metadata key " + quote(key) + " is not letters, digits and '_'");
  Reader reader(*connection_);
  // Metadata that is not strict JSON (it may hold NaN) cannot be looked into here; such rows go
  // to the caller, which reads them itself. CASE keeps json_extract away from them.
  Statement st(reader.db(), "SELECT rowid, metadata FROM " + quote_identifier(name_) +
                                " WHERE CASE WHEN json_valid(metadata) THEN ltrim(json_extract(metadata, '$." +
                                std::string(key) + "'), ' ' || char(9) || char(10) || char(13)) >= ? ELSE 1 END" +
                                " ORDER BY rowid");
  st.bind(1, at_least);
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> out;
  while (st.step()) out.emplace_back(st.int64(0), optional_text(st, 1));
  return out;
}

std::vector<Row> Table::rows_at(const std::vector<std::int64_t>& rowids) {
  Reader reader(*connection_);
  Statement st(reader.db(),
               "SELECT id, doc_id, text, vector, metadata FROM " + quote_identifier(name_) + " WHERE rowid = ?");
  std::vector<Row> rows;
  rows.reserve(rowids.size());
  for (std::int64_t rowid : rowids) {
    st.bind(1, rowid);
    if (st.step()) rows.push_back(row_of(st));
    st.reset();
  }
  return rows;
}

std::int64_t Table::count_rows() {
  Reader reader(*connection_);
  Statement st(reader.db(), "SELECT count(*) FROM " + quote_identifier(name_));
  st.step();
  return st.int64(0);
}

std::vector<Row> Table::to_rows() {
  Reader reader(*connection_);
  Statement st(reader.db(),
               "SELECT id, doc_id, text, vector, metadata FROM " + quote_identifier(name_) + " ORDER BY rowid");
  std::vector<Row> rows;
  while (st.step()) {
    rows.push_back(row_of(st));
  }
  return rows;
}

}  // namespace kesto::stores::vectordb
