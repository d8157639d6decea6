#include "kesto/stores/vector_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <system_error>
#include <unordered_map>

#include "kesto/core/printed.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/core/text.hpp"
#include "kesto/stores/fts_topk.hpp"

namespace kesto::stores::vectordb {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kCatalog = "_kesto_tables";
constexpr std::size_t kMaxQueryWords = 64;
constexpr std::size_t kMaxNameLength = 200;
// Bound variables per statement stay well below SQLite's limit.
constexpr std::size_t kMaxBoundIds = 500;

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string fts_name(const std::string& table) {
  return table + "_fts";
}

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

// A fresh generation number: random, so a table dropped and created again never repeats the
// generation of its predecessor and a cached copy of the old rows is never taken for the new.
std::int64_t fresh_generation() {
  std::random_device rd;
  std::uint64_t v = (std::uint64_t{rd()} << 32) ^ rd();
  return static_cast<std::int64_t>(v >> 2);
}

[[noreturn]] void raise_engine_error(const std::string& message, int) {
  throw EngineError(message);
}

void bind_optional(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, std::string_view(*value));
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

}  // namespace

namespace detail {

// The in-memory copy of one table's vectors, each scaled to unit length, valid while the
// table's generation stays as it was when it was loaded.
struct VectorCache {
  bool loaded = false;
  std::int64_t generation = 0;
  std::size_t dimension = 0;
  std::vector<std::int64_t> rowids;
  std::vector<float> unit_rows;
};

struct CatalogEntry {
  std::string name;
  std::size_t dimension;
  std::int64_t generation;
  bool fts;
};

struct Connection {
  Connection(const stdfs::path& path, bool create)
      : db(path, sqlite::OpenOptions{.mode = create ? sqlite::OpenMode::create : sqlite::OpenMode::read_write,
                                     .full_mutex = true,
                                     .extended_codes = true,
                                     .raise = raise_engine_error}) {}

  sqlite::Connection db;
  std::recursive_mutex mutex;
  std::unordered_map<std::string, VectorCache> caches;  // by lower-case table name

  void exec(const std::string& sql) { db.exec(sql); }

  std::optional<CatalogEntry> catalog_entry(const std::string& name) {
    sqlite::Statement st(
        db, std::string("SELECT name, dim, gen, fts FROM ") + quote_identifier(kCatalog) + " WHERE name = ?");
    st.bind(1, std::string_view(name));
    if (!st.step()) return std::nullopt;
    return CatalogEntry{st.text(0), static_cast<std::size_t>(st.int64(1)), st.int64(2), st.int64(3) != 0};
  }

  CatalogEntry require_entry(const std::string& name) {
    auto entry = catalog_entry(name);
    if (!entry) throw TableNotFoundError("table " + quote(name) + " was not found");
    return *entry;
  }

  void bump_generation(const std::string& name) {
    sqlite::Statement st(db, std::string("UPDATE ") + quote_identifier(kCatalog) + " SET gen = gen + 1 WHERE name = ?");
    st.bind(1, std::string_view(name)).run();
  }
};

}  // namespace detail

using detail::CatalogEntry;
using detail::Connection;
using detail::VectorCache;
using sqlite::Statement;
using sqlite::Transaction;

// ---- kernels ----------------------------------------------------------------------------

namespace {

// Sixteen independent partial sums per row let the compiler keep them in vector registers
// without reassociating a single sum (which it may not do for floats); the clones pick AVX2
// where the processor has it and fall back to the baseline instruction set elsewhere.
__attribute__((target_clones("avx2", "default"))) void dot_products_impl(const float* rows, std::size_t count,
                                                                         std::size_t dimension, const float* query,
                                                                         float* out) {
  constexpr std::size_t kLanes = 16;
  const std::size_t wide = dimension - dimension % kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = rows + r * dimension;
    float acc[kLanes] = {};
    for (std::size_t d = 0; d < wide; d += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) acc[j] += row[d + j] * query[d + j];
    }
    float tail = 0.0f;
    for (std::size_t d = wide; d < dimension; ++d) tail += row[d] * query[d];
    float sum = 0.0f;
    for (std::size_t j = 0; j < kLanes; ++j) sum += acc[j];
    out[r] = sum + tail;
  }
}

// Scales `v` in place to unit length; a zero vector stays zero. Returns false when the vector
// holds a value that is not finite.
bool normalise(float* v, std::size_t n) {
  double sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) sq += static_cast<double>(v[i]) * v[i];
  if (!std::isfinite(sq)) return false;
  if (sq > 0.0) {
    auto scale = static_cast<float>(1.0 / std::sqrt(sq));
    for (std::size_t i = 0; i < n; ++i) v[i] *= scale;
  }
  return true;
}

// Keeps the cache of `entry` current within the caller's read transaction. Every write
// transaction moves the table's generation, and a table created anew starts from a fresh random
// one, so an equal generation means the very rows the cache was loaded from. The database's
// data version is not consulted: it moves with writes to any table of the file, and a search of
// one collection would then reload its vectors whenever another collection is being ingested.
VectorCache& current_cache(Connection& c, const CatalogEntry& entry) {
  VectorCache& cache = c.caches[text::ascii_lower(entry.name)];
  if (cache.loaded && cache.generation == entry.generation && cache.dimension == entry.dimension) return cache;
  const std::size_t dim = entry.dimension;
  cache.rowids.clear();
  cache.unit_rows.clear();
  Statement st(c.db, "SELECT rowid, vector FROM " + quote_identifier(entry.name) + " ORDER BY rowid");
  while (st.step()) {
    cache.rowids.push_back(st.int64(0));
    std::size_t offset = cache.unit_rows.size();
    cache.unit_rows.resize(offset + dim);
    float* dst = cache.unit_rows.data() + offset;
    std::size_t size = 0;
    const void* blob = st.blob(1, size);
    bool usable = blob != nullptr && size == dim * sizeof(float);
    if (usable) {
      decode_vector(blob, size, dst);
      usable = normalise(dst, dim);
    }
    if (!usable) std::fill(dst, dst + dim, std::numeric_limits<float>::quiet_NaN());
  }
  cache.generation = entry.generation;
  cache.dimension = dim;
  cache.loaded = true;
  return cache;
}

struct Ranked {
  std::size_t index;  // position in the cache
  float distance;
};

// The `limit` nearest rows of the cache, nearest first; NaN last, ties in storage order.
std::vector<Ranked> nearest(const VectorCache& cache, const std::vector<float>& query, std::size_t limit) {
  const std::size_t n = cache.rowids.size();
  std::vector<float> unit_query(query);
  bool usable_query = normalise(unit_query.data(), unit_query.size());
  std::vector<float> sims(n);
  if (usable_query) {
    dot_products_impl(cache.unit_rows.data(), n, cache.dimension, unit_query.data(), sims.data());
  } else {
    std::fill(sims.begin(), sims.end(), std::numeric_limits<float>::quiet_NaN());
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto closer = [&](std::size_t a, std::size_t b) {
    float da = 1.0f - sims[a];
    float db = 1.0f - sims[b];
    bool na = std::isnan(da);
    bool nb = std::isnan(db);
    if (na != nb) return nb;
    if (!na && da != db) return da < db;
    return a < b;
  };
  std::size_t take = std::min(limit, n);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(), closer);
  std::vector<Ranked> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back({order[i], 1.0f - sims[order[i]]});
  return out;
}

// Reads whole rows by rowid, in the order given.
std::vector<Row> fetch_rows(Connection& c, const std::string& table, const std::vector<std::int64_t>& rowids) {
  Statement st(c.db, "SELECT id, doc_id, text, vector, metadata FROM " + quote_identifier(table) + " WHERE rowid = ?");
  std::vector<Row> rows;
  rows.reserve(rowids.size());
  for (std::int64_t rowid : rowids) {
    st.bind(1, rowid);
    if (!st.step()) throw EngineError("row vanished during a query of table " + quote(table));
    rows.push_back(row_of(st));
    st.reset();
  }
  return rows;
}

void check_width(const std::vector<float>& v, std::size_t dimension, const std::string& table,
                 const std::string& what) {
  if (v.size() != dimension) {
    throw ValueError(what + " has " + std::to_string(v.size()) + " values but table " + quote(table) +
                     " holds vectors of " + std::to_string(dimension));
  }
}

}  // namespace

void dot_products(const float* rows, std::size_t count, std::size_t dimension, const float* query, float* out) {
  dot_products_impl(rows, count, dimension, query, out);
}

std::string fts_match_expression(std::string_view query_text) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  std::u32string current;
  auto flush = [&] {
    if (current.empty()) return;
    std::string word = text::encode(current);
    current.clear();
    if (words.size() >= kMaxQueryWords || !seen.insert(word).second) return;
    words.push_back(std::move(word));
  };
  for (char32_t cp : text::decode(query_text)) {
    // A NUL would end the expression early inside the full-text parser; all control
    // characters separate words.
    if (text::is_space(cp) || cp < 0x20 || cp == 0x7F) {
      flush();
    } else {
      current.push_back(cp);
    }
  }
  flush();
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char ch : word) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

// ---- Database ---------------------------------------------------------------------------

namespace {

bool has_schema_object(Connection& c, const char* type, const std::string& name) {
  Statement st(c.db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
  st.bind(1, std::string_view(type)).bind(2, std::string_view(name));
  return st.step();
}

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
    if (!has_schema_object(c, "table", table) || has_schema_object(c, "index", index)) continue;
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
    c->db.exec_waiting("PRAGMA cache_size = -16384");
    if (!has_schema_object(*c, "table", kCatalog)) {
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
    c.exec("DROP TABLE IF EXISTS " + quote_identifier(entry.name));
    Statement st(c.db, std::string("DELETE FROM ") + quote_identifier(kCatalog) + " WHERE name = ?");
    st.bind(1, std::string_view(entry.name)).run();
    tx.commit();
  }
  c.caches.erase(text::ascii_lower(name));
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

// Encodes every row's vector after checking its width; throws ValueError before anything is
// written.
std::vector<std::string> encoded_vectors(const std::vector<Row>& rows, std::size_t dimension,
                                         const std::string& table) {
  for (const auto& row : rows) check_width(row.vector, dimension, table, "the vector of row " + quote(row.id));
  std::vector<std::string> blobs;
  blobs.reserve(rows.size());
  for (const auto& row : rows) blobs.push_back(encode_vector(row.vector));
  return blobs;
}

// The merge of merge_insert, inside the caller's write transaction.
void merge_rows(Connection& c, const std::string& table, const std::vector<Row>& rows,
                const std::vector<std::string>& blobs) {
  if (rows.empty()) return;
  Statement st(c.db, "INSERT INTO " + quote_identifier(table) +
                         "(id, doc_id, text, vector, metadata) VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                         "doc_id = excluded.doc_id, text = excluded.text, vector = excluded.vector, "
                         "metadata = excluded.metadata");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    st.bind(1, std::string_view(row.id));
    bind_optional(st, 2, row.doc_id);
    bind_optional(st, 3, row.text);
    st.bind_blob(4, blobs[i]);
    bind_optional(st, 5, row.metadata);
    st.run();
    st.reset();
  }
}

// The deletion of delete_doc_ids, inside the caller's write transaction; the rows deleted.
std::int64_t delete_docs_in(Connection& c, const std::string& table, const std::vector<std::string>& doc_ids) {
  std::int64_t deleted = 0;
  for (std::size_t start = 0; start < doc_ids.size(); start += kMaxBoundIds) {
    std::size_t end = std::min(doc_ids.size(), start + kMaxBoundIds);
    std::string sql = "DELETE FROM " + quote_identifier(table) + " WHERE doc_id IN (";
    for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
    sql += ")";
    Statement st(c.db, sql);
    for (std::size_t i = start; i < end; ++i) st.bind(static_cast<int>(i - start + 1), std::string_view(doc_ids[i]));
    st.run();
    deleted += c.db.changes();
  }
  return deleted;
}

}  // namespace

void Table::merge_insert(const std::vector<Row>& rows) {
  const std::vector<std::string> blobs = encoded_vectors(rows, dimension_, name_);
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  Transaction tx(c.db, Transaction::Kind::immediate);
  c.require_entry(name_);
  merge_rows(c, name_, rows, blobs);
  c.bump_generation(name_);
  tx.commit();
}

std::int64_t Table::replace_doc_ids(const std::vector<std::string>& doc_ids, const std::vector<Row>& rows) {
  const std::vector<std::string> blobs = encoded_vectors(rows, dimension_, name_);
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  Transaction tx(c.db, Transaction::Kind::immediate);
  c.require_entry(name_);
  const std::int64_t deleted = delete_docs_in(c, name_, doc_ids);
  merge_rows(c, name_, rows, blobs);
  c.bump_generation(name_);
  tx.commit();
  return deleted;
}

std::vector<Row> Table::rows_of_doc(std::string_view doc_id) {
  std::lock_guard lock(connection_->mutex);
  Statement st(connection_->db, "SELECT id, doc_id, text, vector, metadata FROM " + quote_identifier(name_) +
                                    " WHERE doc_id = ? ORDER BY rowid");
  st.bind(1, doc_id);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(row_of(st));
  return rows;
}

void Table::create_fts_index() {
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  Transaction tx(c.db, Transaction::Kind::immediate);
  auto entry = c.require_entry(name_);
  // Once the index exists, the triggers keep it exact inside every write transaction, so it
  // already covers the whole table and nothing needs rebuilding.
  if (entry.fts) return;
  const std::string t = quote_identifier(name_);
  const std::string f = quote_identifier(fts_name(name_));
  const std::string fts_raw = fts_name(name_);
  std::string content_literal = "'";
  for (char ch : name_) {
    if (ch == '\'') content_literal += '\'';
    content_literal += ch;
  }
  content_literal += "'";
  c.exec("CREATE VIRTUAL TABLE " + f + " USING fts5(text, content=" + content_literal +
         ", content_rowid='rowid', tokenize='unicode61 remove_diacritics 0')");
  c.exec("CREATE TRIGGER " + quote_identifier(fts_raw + "_ai") + " AFTER INSERT ON " + t + " BEGIN INSERT INTO " + f +
         "(rowid, text) VALUES (new.rowid, new.text); END");
  c.exec("CREATE TRIGGER " + quote_identifier(fts_raw + "_ad") + " AFTER DELETE ON " + t + " BEGIN INSERT INTO " + f +
         "(" + f + ", rowid, text) VALUES ('delete', old.rowid, old.text); END");
  c.exec("CREATE TRIGGER " + quote_identifier(fts_raw + "_au") + " AFTER UPDATE OF text ON " + t +
         " BEGIN INSERT INTO " + f + "(" + f + ", rowid, text) VALUES ('delete', old.rowid, old.text); INSERT INTO " +
         f + "(rowid, text) VALUES (new.rowid, new.text); END");
  c.exec("INSERT INTO " + f + "(" + f + ") VALUES ('rebuild')");
  {
    Statement st(c.db, std::string("UPDATE ") + quote_identifier(kCatalog) + " SET fts = 1 WHERE name = ?");
    st.bind(1, std::string_view(name_)).run();
  }
  tx.commit();
}

bool Table::has_fts_index() {
  std::lock_guard lock(connection_->mutex);
  return connection_->require_entry(name_).fts;
}

std::vector<ScoredRow> Table::search(const std::vector<float>& query, std::size_t limit) {
  check_width(query, dimension_, name_, "query vector");
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  Transaction tx(c.db, Transaction::Kind::deferred);
  auto entry = c.require_entry(name_);
  check_width(query, entry.dimension, name_, "query vector");
  std::vector<ScoredRow> out;
  if (limit == 0) return out;
  const VectorCache& cache = current_cache(c, entry);
  auto ranked = nearest(cache, query, limit);
  std::vector<std::int64_t> rowids;
  for (const auto& r : ranked) rowids.push_back(cache.rowids[r.index]);
  auto rows = fetch_rows(c, name_, rowids);
  tx.commit();
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.push_back(ScoredRow{std::move(rows[i]), static_cast<double>(ranked[i].distance)});
  }
  return out;
}

std::vector<ScoredRow> Table::hybrid_search(const std::vector<float>& query, std::string_view query_text,
                                            std::size_t limit, const ReciprocalRankFusion& fusion) {
  check_width(query, dimension_, name_, "query vector");
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  Transaction tx(c.db, Transaction::Kind::deferred);
  auto entry = c.require_entry(name_);
  if (!entry.fts) {
    throw MissingIndexError("cannot run a full-text query: table " + quote(name_) +
                            " has no INVERTED index on column text");
  }
  check_width(query, entry.dimension, name_, "query vector");
  std::vector<ScoredRow> out;
  if (limit == 0) return out;

  struct Fused {
    std::size_t vector_rank = std::numeric_limits<std::size_t>::max();
    std::size_t text_rank = std::numeric_limits<std::size_t>::max();
    double relevance = 0.0;
  };
  std::map<std::int64_t, Fused> fused;  // by rowid

  const VectorCache& cache = current_cache(c, entry);
  auto ranked = nearest(cache, query, limit);
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    Fused& f = fused[cache.rowids[ranked[i].index]];
    f.vector_rank = i + 1;
    f.relevance += 1.0 / (fusion.k + static_cast<double>(i + 1));
  }
  std::string expression = fts_match_expression(query_text);
  if (!expression.empty()) {
    std::size_t rank = 0;
    for (const auto& hit : full_text_top_k(c.db, fts_name(name_), entry.generation, expression, limit)) {
      ++rank;
      Fused& fr = fused[hit.rowid];
      fr.text_rank = rank;
      fr.relevance += 1.0 / (fusion.k + static_cast<double>(rank));
    }
  }
  std::vector<std::pair<std::int64_t, Fused>> order(fused.begin(), fused.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.relevance != b.second.relevance) return a.second.relevance > b.second.relevance;
    if (a.second.vector_rank != b.second.vector_rank) return a.second.vector_rank < b.second.vector_rank;
    if (a.second.text_rank != b.second.text_rank) return a.second.text_rank < b.second.text_rank;
    return a.first < b.first;
  });
  if (order.size() > limit) order.resize(limit);
  std::vector<std::int64_t> rowids;
  for (const auto& o : order) rowids.push_back(o.first);
  auto rows = fetch_rows(c, name_, rowids);
  tx.commit();
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(ScoredRow{std::move(rows[i]), order[i].second.relevance});
  return out;
}

std::int64_t Table::delete_doc_ids(const std::vector<std::string>& doc_ids) {
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  Transaction tx(c.db, Transaction::Kind::immediate);
  c.require_entry(name_);
  const std::int64_t deleted = delete_docs_in(c, name_, doc_ids);
  c.bump_generation(name_);
  tx.commit();
  return deleted;
}

std::int64_t Table::delete_all() {
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  Transaction tx(c.db, Transaction::Kind::immediate);
  c.require_entry(name_);
  Statement st(c.db, "DELETE FROM " + quote_identifier(name_) + " WHERE id IS NOT NULL");
  st.run();
  std::int64_t deleted = c.db.changes();
  c.bump_generation(name_);
  tx.commit();
  return deleted;
}

std::int64_t Table::count_rows() {
  std::lock_guard lock(connection_->mutex);
  Statement st(connection_->db, "SELECT count(*) FROM " + quote_identifier(name_));
  st.step();
  return st.int64(0);
}

std::vector<Row> Table::to_rows() {
  std::lock_guard lock(connection_->mutex);
  Statement st(connection_->db,
               "SELECT id, doc_id, text, vector, metadata FROM " + quote_identifier(name_) + " ORDER BY rowid");
  std::vector<Row> rows;
  while (st.step()) {
    rows.push_back(row_of(st));
  }
  return rows;
}

}  // namespace kesto::stores::vectordb
