#include "kesto/stores/vector_engine.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kesto/core/mutex.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/random.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/core/text.hpp"
#include "kesto/stores/fts_topk.hpp"

#include <sched.h>
#include <sqlite3.h>

namespace kesto::stores::vectordb {

namespace {

namespace stdfs = std::filesystem;
using sqlite::quote_identifier;

constexpr const char* kCatalog = "_kesto_tables";
// Holds a row only inside this engine's own write transactions, which keep the full-text index
// of the rows they write themselves, a whole batch in row order; the index triggers stand
// aside while it does. Any other writer of the file (an older engine, plain SQL) never writes
// it, so the triggers keep the index exact for them as before.
constexpr const char* kFtsOwner = "_kesto_fts_owner";
constexpr std::size_t kMaxQueryWords = 64;
constexpr std::size_t kMaxNameLength = 200;
// Bound variables per statement stay well below SQLite's limit.
constexpr std::size_t kMaxBoundIds = 500;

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
  return static_cast<std::int64_t>(random_u64() >> 2);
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

}  // namespace

namespace detail {

// Rows per block of the vector cache. A write copies only the blocks it touches, so a small
// write costs one block copy however large the table is, while a scan pays one kernel call per
// block.
constexpr std::size_t kBlockRows = 1024;
// Snapshots of one table kept beside the newest, for readers whose read transaction began
// just before the latest writes.
constexpr std::size_t kRecentSnapshots = 4;
// Idle read-only connections kept open for the next reader.
constexpr std::size_t kMaxIdleReaders = 64;

// Leaves the floats it makes uninitialised: every cached row is written whole right after its
// room is made, so zeroing the room first would only be a second pass over the memory.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A run of cached rows in storage order, each vector scaled to unit length, NaN for a row
// without a usable vector. Never changed once it is part of a published snapshot.
struct CacheBlock {
  std::vector<std::int64_t> rowids;  // ascending
  std::vector<float, UninitialisedAllocator<float>> unit_rows;
};

// The vectors of one table exactly as they are at one generation of the table: every write
// transaction moves the generation, and a table created anew starts from a fresh random one,
// so an equal generation means the very rows the snapshot holds. The database's data version
// is not consulted: it moves with writes to any table of the file, and a search of one
// collection would then reload its vectors whenever another collection is being ingested.
struct CacheSnapshot {
  std::int64_t generation = 0;
  std::size_t dimension = 0;
  std::size_t rows = 0;
  std::vector<std::shared_ptr<const CacheBlock>> blocks;
};

struct TableCache {
  // Guards `recent`. A writer holds it across its commit and the publication of the snapshot
  // the commit produced, so a reader that sees the new generation also finds its snapshot.
  Mutex swap;
  std::vector<std::shared_ptr<const CacheSnapshot>> recent KESTO_GUARDED_BY(swap);  // newest first
  // One full load of the table at a time; readers that need the same one wait for it.
  Mutex load;
};

struct CatalogEntry {
  std::string name;
  std::size_t dimension;
  std::int64_t generation;
  bool fts;
};

std::optional<CatalogEntry> catalog_entry(const sqlite::Connection& db, const std::string& name) {
  sqlite::Statement st(
      db, std::string("SELECT name, dim, gen, fts FROM ") + quote_identifier(kCatalog) + " WHERE name = ?");
  st.bind(1, std::string_view(name));
  if (!st.step()) return std::nullopt;
  return CatalogEntry{st.text(0), static_cast<std::size_t>(st.int64(1)), st.int64(2), st.int64(3) != 0};
}

CatalogEntry require_entry(const sqlite::Connection& db, const std::string& name) {
  auto entry = catalog_entry(db, name);
  if (!entry) throw TableNotFoundError("table " + quote(name) + " was not found");
  return *entry;
}

// The shared state of one database directory: the connection that writes (and reads the
// catalog for schema changes), a pool of read-only connections, one per thread reading at a
// time, and the vector caches of its tables.
struct Connection {
  Connection(const stdfs::path& file, bool create)
      : path(file),
        db(file, sqlite::OpenOptions{.mode = create ? sqlite::OpenMode::create : sqlite::OpenMode::read_write,
                                     .full_mutex = true,
                                     .extended_codes = true,
                                     .raise = raise_engine_error}) {
    // Replaces SQLite's own automatic checkpoint, which would copy the log into the database
    // inside the commit of the write that filled it.
    sqlite3_wal_hook(db.handle(), &Connection::on_commit, this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    {
      MutexLock lock(checkpoint_mutex);
      stopping = true;
    }
    checkpoint_wake.notify_all();
    if (checkpointer.joinable()) checkpointer.join();
  }

  stdfs::path path;
  sqlite::Connection db;
  // Serialises the use of `db`: writes, schema changes, catalog reads of the Database.
  std::recursive_mutex mutex;

  Mutex readers_mutex;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_readers KESTO_GUARDED_BY(readers_mutex);

  Mutex caches_mutex;
  // By lower-case table name.
  std::unordered_map<std::string, std::shared_ptr<TableCache>> caches KESTO_GUARDED_BY(caches_mutex);

  void exec(const std::string& sql) { db.exec(sql); }

  std::optional<CatalogEntry> catalog_entry(const std::string& name) { return detail::catalog_entry(db, name); }
  CatalogEntry require_entry(const std::string& name) { return detail::require_entry(db, name); }

  void bump_generation(const std::string& name) {
    sqlite::Statement st(db, std::string("UPDATE ") + quote_identifier(kCatalog) + " SET gen = gen + 1 WHERE name = ?");
    st.bind(1, std::string_view(name)).run();
  }

  std::shared_ptr<TableCache> cache_of(const std::string& table) {
    MutexLock lock(caches_mutex);
    auto& slot = caches[text::ascii_lower(table)];
    if (!slot) slot = std::make_shared<TableCache>();
    return slot;
  }

  void forget_cache(const std::string& table) {
    MutexLock lock(caches_mutex);
    caches.erase(text::ascii_lower(table));
  }

  // The full-text tables whose write settings this connection has checked.
  std::set<std::string> tuned_fts;

  // Checkpoints run on a thread of their own, with a connection of their own, once a commit
  // leaves kCheckpointPages or more pages in the log: the write that filled the log returns at
  // once and the next one proceeds while its pages are copied (WAL lets a checkpoint run beside
  // a writer and readers). A log that is copied while writes go on keeps growing, though, as
  // SQLite starts it over only at a write that finds every page copied; so once it holds
  // kMaxLogPages the commit itself copies the rest and starts the log over. Every commit is in
  // the log before it returns, whatever the checkpoints do.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kMaxLogPages = 65536;
  Mutex checkpoint_mutex;
  std::condition_variable checkpoint_wake;
  bool checkpoint_due KESTO_GUARDED_BY(checkpoint_mutex) = false;
  bool checkpoint_running KESTO_GUARDED_BY(checkpoint_mutex) = false;
  bool stopping KESTO_GUARDED_BY(checkpoint_mutex) = false;
  std::thread checkpointer;

  static int on_commit(void* self, sqlite3* handle, const char* schema, int pages) {
    auto* c = static_cast<Connection*>(self);
    if (pages >= kMaxLogPages) {
      c->checkpoint_here(handle, schema);
    } else if (pages >= kCheckpointPages) {
      c->request_checkpoint();
    }
    return SQLITE_OK;
  }

  void checkpoint_here(sqlite3* handle, const char* schema) {
    {
      MutexLock lock(checkpoint_mutex);
      while (checkpoint_running) lock.wait(checkpoint_wake);
      checkpoint_running = true;
      checkpoint_due = false;
    }
    // Waits for nobody: with a reader of an old snapshot or a checkpoint of another process,
    // the log is copied as far as it can be and the next commit tries again.
    sqlite3_busy_timeout(handle, 0);
    sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(handle, sqlite::kBusyTimeoutMs);
    {
      MutexLock lock(checkpoint_mutex);
      checkpoint_running = false;
    }
    checkpoint_wake.notify_all();
  }

  void request_checkpoint() {
    {
      MutexLock lock(checkpoint_mutex);
      if (stopping) return;
      checkpoint_due = true;
      // Started with the first checkpoint the connection needs; a store that is only read never
      // has the thread.
      if (!checkpointer.joinable()) {
        try {
          checkpointer = std::thread([this] { run_checkpoints(); });
        } catch (const std::system_error&) {
          // No thread to be had: the log is copied at its bound, by a commit.
          checkpoint_due = false;
          return;
        }
      }
    }
    checkpoint_wake.notify_all();
  }

  void run_checkpoints() {
    std::unique_ptr<sqlite::Connection> own;
    MutexLock lock(checkpoint_mutex);
    for (;;) {
      while (!(checkpoint_due && !checkpoint_running) && !stopping) lock.wait(checkpoint_wake);
      if (stopping) return;
      checkpoint_due = false;
      checkpoint_running = true;
      lock.unlock();
      try {
        if (!own) {
          own = std::make_unique<sqlite::Connection>(
              path, sqlite::OpenOptions{.mode = sqlite::OpenMode::read_write, .raise = raise_engine_error});
          sqlite3_wal_autocheckpoint(own->handle(), 0);
          // A connection finds the log with its first read; until then it has none to copy.
          own->exec("SELECT count(*) FROM sqlite_master");
        }
        // A failed checkpoint loses nothing: the pages stay in the log for the next one.
        sqlite3_wal_checkpoint_v2(own->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      } catch (const std::exception&) {
        own.reset();
      }
      lock.lock();
      checkpoint_running = false;
      checkpoint_wake.notify_all();
    }
  }
};

// Raises the writing connection's page cache for the length of one large write, so the pages
// of the table, its indexes and the full-text segments it rewrites stay in memory across the
// batch; the usual size comes back afterwards, and with it the memory.
class BulkCache {
 public:
  static constexpr std::size_t kRows = 1000;
  BulkCache(Connection& c, std::size_t rows) : c_(c), active_(rows >= kRows) {
    if (active_) c_.db.try_exec("PRAGMA cache_size = -262144");
  }
  BulkCache(const BulkCache&) = delete;
  BulkCache& operator=(const BulkCache&) = delete;
  ~BulkCache() {
    if (active_) c_.db.try_exec(kUsual);
  }
  static constexpr const char* kUsual = "PRAGMA cache_size = -16384";

 private:
  Connection& c_;
  bool active_;
};

// A read-only connection of the pool, used by one thread, handed back when it goes out of
// scope. Readers never take the writer's lock: WAL lets each read in its own snapshot while
// a write goes on.
class Reader {
 public:
  explicit Reader(Connection& owner) : owner_(owner) {
    {
      MutexLock lock(owner_.readers_mutex);
      if (!owner_.idle_readers.empty()) {
        db_ = std::move(owner_.idle_readers.back());
        owner_.idle_readers.pop_back();
        return;
      }
    }
    db_ = std::make_unique<sqlite::Connection>(
        owner_.path,
        sqlite::OpenOptions{.mode = sqlite::OpenMode::read_only, .extended_codes = true, .raise = raise_engine_error});
    db_->exec(BulkCache::kUsual);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    // A connection still inside a transaction (a failed rollback) is closed, not reused.
    if (db_->in_transaction()) return;
    MutexLock lock(owner_.readers_mutex);
    if (owner_.idle_readers.size() < kMaxIdleReaders) owner_.idle_readers.push_back(std::move(db_));
  }

  sqlite::Connection& db() { return *db_; }

 private:
  Connection& owner_;
  std::unique_ptr<sqlite::Connection> db_;
};

}  // namespace detail

using detail::BulkCache;
using detail::CatalogEntry;
using detail::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// ---- kernels ----------------------------------------------------------------------------

namespace {

// The clones of a function are chosen by a resolver that the dynamic loader runs before the
// program starts, and before a sanitizer's runtime is ready, which a ThreadSanitizer build does
// not survive: sanitizer builds keep the one baseline function.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KESTO_VECTOR_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KESTO_VECTOR_CLONES
#endif
#endif
#ifndef KESTO_VECTOR_CLONES
#define KESTO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Sixteen independent partial sums per row let the compiler keep them in vector registers
// without reassociating a single sum (which it may not do for floats); the clones pick AVX2
// where the processor has it and fall back to the baseline instruction set elsewhere.
KESTO_VECTOR_CLONES void dot_products_impl(const float* rows, std::size_t count, std::size_t dimension,
                                           const float* query, float* out) {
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

using detail::CacheBlock;
using detail::CacheSnapshot;
using detail::kBlockRows;
using detail::Reader;
using detail::TableCache;

// ---- work split over cores --------------------------------------------------------------

// Scans and loads of this process under way; each takes its share of the cores.
std::atomic<std::size_t> scans_in_flight{0};

// A large table's scan is split only into parts of at least this many blocks: below that the
// threads cost more than they save.
constexpr std::size_t kMinBlocksPerPart = 16;

// The cores this process may run on (its affinity mask, which taskset and cgroups narrow).
std::size_t usable_cores() {
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int count = CPU_COUNT(&set);
      if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }();
  return cores;
}

// Counts one scan as under way for its lifetime, and tells how many parts it may split into:
// the cores divided among the scans under way, so a lone query takes every core and many
// concurrent ones take one each, and none waits for threads another holds.
class ScanShare {
 public:
  ScanShare() : running_(scans_in_flight.fetch_add(1, std::memory_order_relaxed) + 1) {}
  ScanShare(const ScanShare&) = delete;
  ScanShare& operator=(const ScanShare&) = delete;
  ~ScanShare() { scans_in_flight.fetch_sub(1, std::memory_order_relaxed); }

  std::size_t parts(std::size_t blocks) const {
    std::size_t share = std::max<std::size_t>(1, usable_cores() / running_);
    return std::max<std::size_t>(1, std::min(share, blocks / kMinBlocksPerPart));
  }

 private:
  std::size_t running_;
};

// Runs work(part) for every part in [0, parts): part 0 on the calling thread, the others on
// threads of their own (on the caller too when no thread can be had). Returns when every part
// is done; the first exception of a part is rethrown then.
template <typename Work>
void run_parts(std::size_t parts, Work&& work) {
  std::vector<std::exception_ptr> errors(parts);
  auto guarded = [&](std::size_t part) {
    try {
      work(part);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts);
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      threads.emplace_back(guarded, part);
    } catch (const std::system_error&) {
      guarded(part);
    }
  }
  guarded(0);
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Blocks [first, last) of part `part` when `blocks` are split into `parts` nearly equal runs.
std::pair<std::size_t, std::size_t> part_range(std::size_t blocks, std::size_t parts, std::size_t part) {
  return {blocks * part / parts, blocks * (part + 1) / parts};
}

// Copies `v` into `dst` scaled to unit length, or NaN throughout when it is not `dim` finite
// values: the rule for every cached row, whether loaded or written.
void cache_vector(const float* v, std::size_t size, std::size_t dim, float* dst) {
  bool usable = v != nullptr && size == dim;
  if (usable) {
    std::copy(v, v + dim, dst);
    usable = normalise(dst, dim);
  }
  if (!usable) std::fill(dst, dst + dim, std::numeric_limits<float>::quiet_NaN());
}

// Scales every row of `block` to unit length in place, NaN throughout for a row that holds NaN
// or a value that is not finite: as cache_vector, for rows already copied.
void normalise_block(CacheBlock& block, std::size_t dim) {
  float* rows = block.unit_rows.data();
  for (std::size_t r = 0; r < block.rowids.size(); ++r) {
    float* v = rows + r * dim;
    if (!normalise(v, dim)) std::fill(v, v + dim, std::numeric_limits<float>::quiet_NaN());
  }
}

// Keeps SQLite's reads of one connection memory-mapped while it lives: the pages of a load are
// read where the file's pages lie instead of being copied into the connection's page cache.
// SQLite caps the mapping at its own limit; the pages past it are read as usual.
class MappedReads {
 public:
  explicit MappedReads(sqlite::Connection& db) : db_(db) { db_.try_exec("PRAGMA mmap_size = 1099511627776"); }
  MappedReads(const MappedReads&) = delete;
  MappedReads& operator=(const MappedReads&) = delete;
  ~MappedReads() { db_.try_exec("PRAGMA mmap_size = 0"); }

 private:
  sqlite::Connection& db_;
};

// The rows of `entry`'s table with rowids in [first, last], in storage order, read in the
// caller's read transaction on `db` and scaled to unit length. The vectors are copied straight
// from the database's pages into the cache.
std::vector<std::shared_ptr<CacheBlock>> load_rows(sqlite::Connection& db, const CatalogEntry& entry,
                                                   std::int64_t first, std::int64_t last) {
  const std::size_t dim = entry.dimension;
  std::vector<std::shared_ptr<CacheBlock>> blocks;
  {
    MappedReads mapped(db);
    std::shared_ptr<CacheBlock> block;
    Statement st(db, "SELECT rowid, vector FROM " + quote_identifier(entry.name) +
                         " WHERE rowid BETWEEN ? AND ? ORDER BY rowid");
    st.bind(1, first).bind(2, last);
    while (st.step()) {
      if (!block || block->rowids.size() == kBlockRows) {
        block = std::make_shared<CacheBlock>();
        block->rowids.reserve(kBlockRows);
        block->unit_rows.reserve(kBlockRows * dim);
        blocks.push_back(block);
      }
      block->rowids.push_back(st.int64(0));
      std::size_t offset = block->unit_rows.size();
      block->unit_rows.resize(offset + dim);
      float* dst = block->unit_rows.data() + offset;
      std::size_t size = 0;
      const void* blob = st.blob(1, size);
      if (blob != nullptr && size == dim * sizeof(float)) {
        decode_vector(blob, size, dst);
      } else {
        std::fill(dst, dst + dim, std::numeric_limits<float>::quiet_NaN());
      }
    }
  }
  for (const auto& block : blocks) normalise_block(*block, dim);
  return blocks;
}

// Every row of the table as of the caller's read transaction on `db`. A large table is read in
// parts on the cores this process may take, each part by a read-only connection of its own
// whose snapshot holds the same generation of the table (so the very same rows); when one
// does not, the caller's connection reads the whole table.
std::shared_ptr<const CacheSnapshot> load_snapshot(Connection& c, sqlite::Connection& db, const CatalogEntry& entry) {
  auto snapshot = std::make_shared<CacheSnapshot>();
  snapshot->generation = entry.generation;
  snapshot->dimension = entry.dimension;
  Statement bounds(db, "SELECT min(rowid), max(rowid) FROM " + quote_identifier(entry.name));
  bounds.step();
  if (bounds.is_null(0)) return snapshot;
  const std::int64_t lowest = bounds.int64(0);
  const std::int64_t highest = bounds.int64(1);
  bounds.reset();
  const std::uint64_t span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest) + 1;
  ScanShare share;
  // Rowids spread far apart leave the split to rows the parts would not share out evenly.
  const std::size_t parts = span == 0 || span > (std::uint64_t{1} << 40) ? 1 : share.parts(span / kBlockRows + 1);
  std::vector<std::vector<std::shared_ptr<CacheBlock>>> loaded(parts);
  bool same_rows = true;
  if (parts > 1) {
    std::atomic<bool> all_same{true};
    run_parts(parts, [&](std::size_t part) {
      auto from = lowest + static_cast<std::int64_t>(span * part / parts);
      auto to = lowest + static_cast<std::int64_t>(span * (part + 1) / parts - 1);
      if (part == 0) {
        loaded[part] = load_rows(db, entry, from, to);
        return;
      }
      Reader reader(c);
      Transaction tx(reader.db(), Transaction::Kind::deferred);
      auto mine = detail::require_entry(reader.db(), entry.name);
      if (mine.generation != entry.generation || mine.dimension != entry.dimension) {
        all_same = false;
        return;
      }
      loaded[part] = load_rows(reader.db(), entry, from, to);
      tx.commit();
    });
    same_rows = all_same;
  }
  if (parts <= 1 || !same_rows) {
    loaded.assign(1, load_rows(db, entry, lowest, highest));
  }
  for (auto& part : loaded) {
    for (auto& block : part) {
      snapshot->rows += block->rowids.size();
      snapshot->blocks.push_back(std::move(block));
    }
  }
  return snapshot;
}

std::shared_ptr<const CacheSnapshot> find_snapshot(TableCache& cache, const CatalogEntry& entry) {
  MutexLock lock(cache.swap);
  for (const auto& s : cache.recent) {
    if (s->generation == entry.generation && s->dimension == entry.dimension) return s;
  }
  return nullptr;
}

// The snapshot of `entry`'s generation, read in the caller's read transaction on `db` when no
// cached one has it (the first search, or a write by another connection).
std::shared_ptr<const CacheSnapshot> current_snapshot(Connection& c, sqlite::Connection& db,
                                                      const CatalogEntry& entry) {
  auto cache = c.cache_of(entry.name);
  if (auto found = find_snapshot(*cache, entry)) return found;
  MutexLock load(cache->load);
  if (auto found = find_snapshot(*cache, entry)) return found;
  auto loaded = load_snapshot(c, db, entry);
  MutexLock lock(cache->swap);
  // The older snapshots describe rows that are gone; keeping them would only hold memory.
  cache->recent.assign(1, loaded);
  return loaded;
}

// The vectors a write transaction changed, by rowid; a null vector is a deleted row.
struct VectorChanges {
  // The quoted full-text table the write keeps exact itself; empty when the table has none.
  std::string fts;
  // False when no cached snapshot can be carried along: nothing needs recording then.
  bool tracking = false;
  bool cleared = false;
  std::map<std::int64_t, const std::vector<float>*> rows;

  // The changes of the full-text index, made after every row is written (see index_text).
  struct TextChange {
    std::int64_t rowid;
    bool insert;  // else the removal of the row's old text
    std::optional<std::string> text;
  };
  std::vector<TextChange> text_changes;
  // The rows whose indexed text the write changed, once it has applied them (ascending; a row
  // whose old text went out and new text came in is there twice).
  std::vector<std::int64_t> indexed;

  void set(std::int64_t rowid, const std::vector<float>* vector) {
    if (tracking) rows[rowid] = vector;
  }
  void index(std::int64_t rowid, bool insert, const std::optional<std::string>& text) {
    if (!fts.empty()) text_changes.push_back({rowid, insert, text});
  }
};

// Applies the full-text changes of a write at its end, in ascending row order with a row's old
// text removed before its new text goes in: the index then keeps the whole batch in memory
// and writes it out once, at commit. (It writes out what it holds whenever a row comes out of
// order, and at the start of every statement that may need undoing halfway, which is why
// nothing else runs between these.)
void index_text(Connection& c, VectorChanges& changes) {
  if (changes.text_changes.empty()) return;
  auto& list = changes.text_changes;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.rowid != b.rowid) return a.rowid < b.rowid;
    return !a.insert && b.insert;
  });
  Statement insert(c.db, "INSERT INTO " + changes.fts + "(rowid, text) VALUES (?, ?)");
  Statement remove(c.db, "INSERT INTO " + changes.fts + "(" + changes.fts + ", rowid, text) VALUES ('delete', ?, ?)");
  for (const auto& change : list) {
    Statement& st = change.insert ? insert : remove;
    st.bind(1, change.rowid);
    bind_optional(st, 2, change.text);
    st.run();
    st.reset();
    changes.indexed.push_back(change.rowid);
  }
  list.clear();
}

// The snapshot after `changes` on top of `base`, one generation on; none when a change does
// not fit the rows' order (a new row placed between stored ones), and the next search loads
// the table instead.
std::shared_ptr<const CacheSnapshot> apply_changes(const CacheSnapshot& base, const VectorChanges& changes) {
  const std::size_t dim = base.dimension;
  auto next = std::make_shared<CacheSnapshot>();
  next->generation = base.generation + 1;
  next->dimension = dim;
  auto& blocks = next->blocks;
  // The last block when this function made it, so appends may extend it in place.
  std::shared_ptr<CacheBlock> open;
  auto it = changes.rows.begin();
  const auto end = changes.rows.end();
  if (!changes.cleared) {
    blocks.reserve(base.blocks.size() + 1);
    for (const auto& block : base.blocks) {
      if (it == end || it->first > block->rowids.back()) {
        blocks.push_back(block);
        continue;
      }
      auto copy = std::make_shared<CacheBlock>();
      copy->rowids.reserve(block->rowids.size());
      copy->unit_rows.reserve(block->unit_rows.size());
      for (std::size_t i = 0; i < block->rowids.size(); ++i) {
        const std::int64_t rowid = block->rowids[i];
        if (it != end && it->first < rowid) return nullptr;  // not a stored row: out of order
        const float* source = block->unit_rows.data() + i * dim;
        if (it != end && it->first == rowid) {
          const std::vector<float>* vector = it->second;
          ++it;
          if (!vector) continue;  // deleted
          copy->rowids.push_back(rowid);
          copy->unit_rows.resize(copy->unit_rows.size() + dim);
          cache_vector(vector->data(), vector->size(), dim, copy->unit_rows.data() + copy->unit_rows.size() - dim);
          continue;
        }
        copy->rowids.push_back(rowid);
        copy->unit_rows.insert(copy->unit_rows.end(), source, source + dim);
      }
      if (!copy->rowids.empty()) {
        blocks.push_back(copy);
        open = copy;
      }
    }
  }
  if (!blocks.empty() && open != blocks.back()) open = nullptr;
  for (; it != end; ++it) {
    if (!it->second) {
      // A deleted row the snapshot did not hold.
      if (changes.cleared) continue;
      return nullptr;
    }
    if (!blocks.empty() && blocks.back()->rowids.back() >= it->first) return nullptr;
    if (!open || open->rowids.size() >= kBlockRows) {
      if (!open && !blocks.empty() && blocks.back()->rowids.size() < kBlockRows) {
        open = std::make_shared<CacheBlock>(*blocks.back());
        blocks.back() = open;
      } else {
        open = std::make_shared<CacheBlock>();
        open->rowids.reserve(kBlockRows);
        open->unit_rows.reserve(kBlockRows * dim);
        blocks.push_back(open);
      }
    }
    open->rowids.push_back(it->first);
    open->unit_rows.resize(open->unit_rows.size() + dim);
    cache_vector(it->second->data(), it->second->size(), dim, open->unit_rows.data() + open->unit_rows.size() - dim);
  }
  for (const auto& block : blocks) next->rows += block->rowids.size();
  return next;
}

bool has_schema_object(const sqlite::Connection& db, const char* type, const std::string& name) {
  Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
  st.bind(1, std::string_view(type)).bind(2, std::string_view(name));
  return st.step();
}

// Makes the three triggers that keep `table`'s full-text index exact for other writers, each
// standing aside while this engine writes (see kFtsOwner); replaces triggers of older files,
// which fire for every row.
void create_fts_triggers(Connection& c, const std::string& table) {
  const std::string t = quote_identifier(table);
  const std::string f = quote_identifier(fts_name(table));
  const std::string raw = fts_name(table);
  const std::string when = std::string(" WHEN NOT EXISTS (SELECT 1 FROM ") + quote_identifier(kFtsOwner) + ")";
  c.exec(std::string("CREATE TABLE IF NOT EXISTS ") + quote_identifier(kFtsOwner) + "(owner INTEGER)");
  for (const char* suffix : {"_ai", "_ad", "_au"}) c.exec("DROP TRIGGER IF EXISTS " + quote_identifier(raw + suffix));
  c.exec("CREATE TRIGGER " + quote_identifier(raw + "_ai") + " AFTER INSERT ON " + t + when + " BEGIN INSERT INTO " +
         f + "(rowid, text) VALUES (new.rowid, new.text); END");
  c.exec("CREATE TRIGGER " + quote_identifier(raw + "_ad") + " AFTER DELETE ON " + t + when + " BEGIN INSERT INTO " +
         f + "(" + f + ", rowid, text) VALUES ('delete', old.rowid, old.text); END");
  c.exec("CREATE TRIGGER " + quote_identifier(raw + "_au") + " AFTER UPDATE OF text ON " + t + when +
         " BEGIN INSERT INTO " + f + "(" + f + ", rowid, text) VALUES ('delete', old.rowid, old.text); INSERT INTO " +
         f + "(rowid, text) VALUES (new.rowid, new.text); END");
}

// Inside a write transaction: the triggers of `table` are the ones that stand aside for this
// engine, made anew when they are not.
void ensure_fts_triggers(Connection& c, const std::string& table) {
  bool current = has_schema_object(c.db, "table", kFtsOwner);
  for (const char* suffix : {"_ai", "_ad", "_au"}) {
    if (!current) break;
    Statement st(c.db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
    st.bind(1, std::string_view(fts_name(table) + suffix));
    current = st.step() && st.text(0).find(kFtsOwner) != std::string::npos;
  }
  if (!current) create_fts_triggers(c, table);
}

// The full-text index's own write settings, kept in the index itself (so later writes, small
// ones and other programs' too, keep them). No query result depends on them.
// - "hashsize": the most it holds of a write's new entries in memory before it writes them out
//   as a segment of its own. Its default (1 MB) cuts a batch of a few thousand rows into many
//   small segments, which it then spends most of the write merging again.
// - "automerge": off. Merging whenever four segments meet on a level (the default) rewrites
//   every entry once per fourfold growth of the index, which at a million rows written in
//   batches is a third of the whole write. Off, a level is merged when it holds 16 segments
//   (the index's "crisismerge"), so entries are rewritten about once per sixteenfold growth and
//   a query meets at most 15 segments a level.
constexpr std::pair<const char*, std::int64_t> kFtsWriteSettings[] = {{"hashsize", std::int64_t{64} << 20},
                                                                      {"automerge", 0}};

// Inside a write transaction: gives `table`'s full-text index the write settings above, once
// per connection and table. A file that cannot take them (an older SQLite) is written as before.
void tune_fts(Connection& c, const std::string& table) {
  const std::string key = text::ascii_lower(table);
  if (c.tuned_fts.count(key)) return;
  std::map<std::string, std::int64_t, std::less<>> stored;
  {
    Statement st(c.db, "SELECT k, v FROM " + quote_identifier(fts_name(table) + "_config") +
                           " WHERE k IN ('hashsize', 'automerge')");
    while (st.step()) stored[st.text(0)] = st.int64(1);
  }
  const std::string f = quote_identifier(fts_name(table));
  for (const auto& [name, value] : kFtsWriteSettings) {
    auto it = stored.find(name);
    if (it != stored.end() && it->second == value) continue;
    c.db.try_exec("INSERT INTO " + f + "(" + f + ", rank) VALUES ('" + name + "', " + std::to_string(value) + ")");
  }
  c.tuned_fts.insert(key);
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
  auto base = find_snapshot(*cache, entry);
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
  // A clear rebuilds the index wholesale; the ranking then reads its lists again.
  if (entry.fts && !changes.cleared)
    full_text_rows_written(c.db, fts_name(entry.name), entry.generation, changes.indexed);
  return result;
}

struct Ranked {
  std::int64_t rowid;
  float distance;
};

// A row of a scan by its position in the snapshot (storage order) and its distance.
struct Candidate {
  std::size_t position;
  float distance;
};

// Nearer first; NaN after every number; equal distances in storage order. A total order on
// distinct positions, so the nearest `limit` of a table are the same rows, in the same order,
// however its rows are split among the parts of a scan.
bool closer(const Candidate& a, const Candidate& b) {
  bool na = std::isnan(a.distance);
  bool nb = std::isnan(b.distance);
  if (na != nb) return nb;
  if (!na && a.distance != b.distance) return a.distance < b.distance;
  return a.position < b.position;
}

// The `limit` nearest rows of blocks [first, last) of the snapshot, nearest first.
std::vector<Candidate> nearest_in_blocks(const CacheSnapshot& snapshot, const std::vector<std::size_t>& starts,
                                         std::size_t first, std::size_t last, const float* unit_query,
                                         std::size_t limit) {
  const std::size_t begin = first < last ? starts[first] : 0;
  const std::size_t rows = first < last ? starts[last - 1] + snapshot.blocks[last - 1]->rowids.size() - begin : 0;
  std::vector<float> sims(rows);
  for (std::size_t b = first; b < last; ++b) {
    const auto& block = *snapshot.blocks[b];
    float* out = sims.data() + (starts[b] - begin);
    if (unit_query) {
      dot_products_impl(block.unit_rows.data(), block.rowids.size(), snapshot.dimension, unit_query, out);
    } else {
      std::fill(out, out + block.rowids.size(), std::numeric_limits<float>::quiet_NaN());
    }
  }
  // The `take` nearest so far, farthest on top.
  const std::size_t take = std::min(limit, rows);
  std::vector<Candidate> heap;
  heap.reserve(take);
  for (std::size_t i = 0; i < rows; ++i) {
    Candidate c{begin + i, 1.0f - sims[i]};
    if (heap.size() < take) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end(), closer);
    } else if (take > 0 && closer(c, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), closer);
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end(), closer);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), closer);
  return heap;
}

// The `limit` nearest rows of the snapshot, nearest first; NaN last, ties in storage order.
// A large table is scanned in parts on several threads while few scans run (see ScanShare);
// the result is the same as one thread's.
std::vector<Ranked> nearest(const CacheSnapshot& snapshot, const std::vector<float>& query, std::size_t limit) {
  std::vector<float> unit_query(query);
  bool usable_query = normalise(unit_query.data(), unit_query.size());
  const float* q = usable_query ? unit_query.data() : nullptr;
  const std::size_t blocks = snapshot.blocks.size();
  std::vector<std::size_t> starts;  // the position of each block's first row
  starts.reserve(blocks);
  std::size_t offset = 0;
  for (const auto& block : snapshot.blocks) {
    starts.push_back(offset);
    offset += block->rowids.size();
  }
  ScanShare share;
  const std::size_t parts = share.parts(blocks);
  std::vector<std::vector<Candidate>> found(parts);
  run_parts(parts, [&](std::size_t part) {
    auto [first, last] = part_range(blocks, parts, part);
    found[part] = nearest_in_blocks(snapshot, starts, first, last, q, limit);
  });
  std::vector<Candidate> best = std::move(found[0]);
  for (std::size_t part = 1; part < parts; ++part) best.insert(best.end(), found[part].begin(), found[part].end());
  std::size_t take = std::min(limit, best.size());
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(take), best.end(), closer);
  std::vector<Ranked> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const std::size_t position = best[i].position;
    auto b = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), position) - starts.begin()) - 1;
    out.push_back({snapshot.blocks[b]->rowids[position - starts[b]], best[i].distance});
  }
  return out;
}

// Reads whole rows by rowid, in the order given.
std::vector<Row> fetch_rows(const sqlite::Connection& db, const std::string& table,
                            const std::vector<std::int64_t>& rowids) {
  Statement st(db, "SELECT id, doc_id, text, vector, metadata FROM " + quote_identifier(table) + " WHERE rowid = ?");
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

void Table::create_fts_index() {
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  // Every upsert asks; an index that exists answers without a write transaction.
  if (c.require_entry(name_).fts) return;
  Transaction tx(c.db, Transaction::Kind::immediate);
  auto entry = c.require_entry(name_);
  // Once the index exists, every write keeps it exact inside its own transaction (this engine
  // itself, other writers through the triggers), so it already covers the whole table and
  // nothing needs rebuilding.
  if (entry.fts) return;
  const std::string f = quote_identifier(fts_name(name_));
  std::string content_literal = "'";
  for (char ch : name_) {
    if (ch == '\'') content_literal += '\'';
    content_literal += ch;
  }
  content_literal += "'";
  c.exec("CREATE VIRTUAL TABLE " + f + " USING fts5(text, content=" + content_literal +
         ", content_rowid='rowid', tokenize='unicode61 remove_diacritics 0')");
  create_fts_triggers(c, name_);
  tune_fts(c, name_);
  BulkCache bulk(c, BulkCache::kRows);
  c.exec("INSERT INTO " + f + "(" + f + ") VALUES ('rebuild')");
  {
    Statement st(c.db, std::string("UPDATE ") + quote_identifier(kCatalog) + " SET fts = 1 WHERE name = ?");
    st.bind(1, std::string_view(name_)).run();
  }
  tx.commit();
}

bool Table::has_fts_index() {
  Reader reader(*connection_);
  return detail::require_entry(reader.db(), name_).fts;
}

std::vector<ScoredRow> Table::search(const std::vector<float>& query, std::size_t limit) {
  check_width(query, dimension_, name_, "query vector");
  Connection& c = *connection_;
  Reader reader(c);
  Transaction tx(reader.db(), Transaction::Kind::deferred);
  auto entry = detail::require_entry(reader.db(), name_);
  check_width(query, entry.dimension, name_, "query vector");
  std::vector<ScoredRow> out;
  if (limit == 0) return out;
  auto snapshot = current_snapshot(c, reader.db(), entry);
  auto ranked = nearest(*snapshot, query, limit);
  std::vector<std::int64_t> rowids;
  for (const auto& r : ranked) rowids.push_back(r.rowid);
  auto rows = fetch_rows(reader.db(), name_, rowids);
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
  Connection& c = *connection_;
  Reader reader(c);
  sqlite::Connection& db = reader.db();
  Transaction tx(db, Transaction::Kind::deferred);
  auto entry = detail::require_entry(db, name_);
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

  auto snapshot = current_snapshot(c, db, entry);
  auto ranked = nearest(*snapshot, query, limit);
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    Fused& f = fused[ranked[i].rowid];
    f.vector_rank = i + 1;
    f.relevance += 1.0 / (fusion.k + static_cast<double>(i + 1));
  }
  std::string expression = fts_match_expression(query_text);
  if (!expression.empty()) {
    std::size_t rank = 0;
    for (const auto& hit : full_text_top_k(db, fts_name(name_), entry.generation, expression, limit)) {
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
  auto rows = fetch_rows(db, name_, rowids);
  tx.commit();
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(ScoredRow{std::move(rows[i]), order[i].second.relevance});
  return out;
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
