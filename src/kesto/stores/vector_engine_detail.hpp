#pragma once

// The parts of the vector table engine that its sources share: the catalog, the connection of a
// database directory with its read-only connections and vector caches, the split of a scan over
// cores, and the helpers that more than one of them uses. Internal to the engine: nothing
// outside src/kesto/stores/vector_*.cpp includes it.
//
// The engine's sources, by concern:
// - vector_engine.cpp: the Database, the catalog, row encoding and the writes of a Table;
// - vector_cache.cpp: the in-memory vectors of a table, loaded and carried along by writes;
// - vector_search.cpp: nearest-neighbour and hybrid search;
// - vector_fts.cpp: the full-text index and its triggers;
// - vector_kernels.cpp: the dot-product kernel and normalisation.

#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kesto/core/mutex.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/core/text.hpp"
#include "kesto/stores/vector_engine.hpp"

namespace kesto::stores::vectordb::detail {

namespace stdfs = std::filesystem;
using sqlite::quote_identifier;

inline constexpr const char* kCatalog = "_kesto_tables";
// Holds a row only inside this engine's own write transactions, which keep the full-text index
// of the rows they write themselves, a whole batch in row order; the index triggers stand
// aside while it does. Any other writer of the file (an older engine, plain SQL) never writes
// it, so the triggers keep the index exact for them as before.
inline constexpr const char* kFtsOwner = "_kesto_fts_owner";

inline std::string fts_name(const std::string& table) {
  return table + "_fts";
}

[[noreturn]] void raise_engine_error(const std::string& message, int);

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

// A vector map mapped read-only into this process; unmapped when the last block that looks
// into it goes.
struct MappedVectors {
  MappedVectors(void* at, std::size_t bytes) : base(at), length(bytes) {}
  MappedVectors(const MappedVectors&) = delete;
  MappedVectors& operator=(const MappedVectors&) = delete;
  ~MappedVectors();

  void* base;
  std::size_t length;
};

// A run of cached rows in storage order, each vector scaled to unit length, NaN for a row
// without a usable vector. Never changed once it is part of a published snapshot. The rows are
// either the block's own (`rowids`, `unit_rows`: loaded from the database or written by this
// process) or a view of a vector map that `mapping` keeps mapped.
struct CacheBlock {
  std::vector<std::int64_t> rowids;  // ascending
  std::vector<float, UninitialisedAllocator<float>> unit_rows;

  std::shared_ptr<const MappedVectors> mapping;
  const std::int64_t* mapped_rowids = nullptr;
  const float* mapped_rows = nullptr;
  std::size_t mapped_count = 0;

  std::size_t size() const { return mapping ? mapped_count : rowids.size(); }
  std::int64_t rowid(std::size_t i) const { return mapping ? mapped_rowids[i] : rowids[i]; }
  std::int64_t last_rowid() const { return rowid(size() - 1); }
  // size() rows of the table's width, one after the other.
  const float* vectors() const { return mapping ? mapped_rows : unit_rows.data(); }
};

// A block of this process's own holding the rows of `block`, which it may then change.
std::shared_ptr<CacheBlock> owned_copy(const CacheBlock& block, std::size_t dimension);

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

std::optional<CatalogEntry> catalog_entry(const sqlite::Connection& db, const std::string& name);
CatalogEntry require_entry(const sqlite::Connection& db, const std::string& name);
// The lowest and highest row id of `table` in the read transaction of `db`, found at the ends
// of the table; none when it is empty.
std::optional<std::pair<std::int64_t, std::int64_t>> rowid_range(const sqlite::Connection& db,
                                                                 const std::string& table);

struct Connection;

// The maps of a connection that are still to be written, by lower-case table name, and the
// thread that writes them, started with the first. Each map is written off the search's path,
// then its snapshot takes the place of the one loaded from the database, whose memory goes.
struct MapJobs {
  struct Job {
    std::string table;
    std::shared_ptr<const CacheSnapshot> snapshot;
  };
  Mutex mutex;
  std::condition_variable wake;
  // A newer snapshot of a table replaces the older one still waiting.
  std::map<std::string, Job> pending KESTO_GUARDED_BY(mutex);
  bool stopping KESTO_GUARDED_BY(mutex) = false;
  std::thread thread;
};

// Ends the writing of maps when the connection closes: the maps waiting are written first, and
// then every table this connection wrote gets the map of its current generation when none is
// there, so that the next process to open the directory scans the maps at once.
// Never throws: a map that cannot be written is only missing.
void close_maps(Connection& c) noexcept;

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
    maps_dir = file.parent_path() / kVectorMapsDirName;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    close_maps(*this);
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

  // The vector maps of the tables, beside the database file (see vector_map.cpp).
  stdfs::path maps_dir;
  MapJobs map_jobs;
  Mutex written_mutex;
  // The tables (lower-case names) this connection wrote, whose maps it writes when it closes.
  std::set<std::string> written KESTO_GUARDED_BY(written_mutex);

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

// ---- rows ---------------------------------------------------------------------------------

// Decodes a little-endian float32 blob into `out` (which holds blob_size / 4 floats).
void decode_vector(const void* blob, std::size_t blob_size, float* out);
void bind_optional(sqlite::Statement& st, int index, const std::optional<std::string>& value);
// As bind_optional, without a copy: the text must stay until the statement is reset.
void bind_optional_borrowed(sqlite::Statement& st, int index, const std::optional<std::string>& value);
std::optional<std::string> optional_text(const sqlite::Statement& st, int column);
std::vector<float> vector_of(const sqlite::Statement& st, int column);
// The row of a statement that selects id, doc_id, text, vector and metadata.
Row row_of(const sqlite::Statement& st);
// Throws ValueError when `v` is not `dimension` values wide; `what` names it.
void check_width(const std::vector<float>& v, std::size_t dimension, const std::string& table, const std::string& what);

// ---- kernels ------------------------------------------------------------------------------

// Scales `v` in place to unit length; a zero vector stays zero. Returns false when the vector
// holds a value that is not finite.
bool normalise(float* v, std::size_t n);

// ---- work split over cores --------------------------------------------------------------

// Scans and loads of this process under way; each takes its share of the cores.
inline std::atomic<std::size_t> scans_in_flight{0};

// A large table's scan is split only into parts of at least this many blocks: below that the
// threads cost more than they save.
constexpr std::size_t kMinBlocksPerPart = 16;

// The cores this process may run on (its affinity mask, which taskset and cgroups narrow).
inline std::size_t usable_cores() {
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
inline std::pair<std::size_t, std::size_t> part_range(std::size_t blocks, std::size_t parts, std::size_t part) {
  return {blocks * part / parts, blocks * (part + 1) / parts};
}

// ---- cache --------------------------------------------------------------------------------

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

// The cached snapshot of `entry`'s generation, when one is kept.
std::shared_ptr<const CacheSnapshot> find_snapshot(TableCache& cache, const CatalogEntry& entry);
// The snapshot of `entry`'s generation, read in the caller's read transaction on `db` when no
// cached one has it (the first search, or a write by another connection).
std::shared_ptr<const CacheSnapshot> current_snapshot(Connection& c, sqlite::Connection& db, const CatalogEntry& entry);
// The snapshot after `changes` on top of `base`, one generation on; none when a change does
// not fit the rows' order (a new row placed between stored ones), and the next search loads
// the table instead.
std::shared_ptr<const CacheSnapshot> apply_changes(const CacheSnapshot& base, const VectorChanges& changes);

// ---- vector maps (vector_map.cpp) --------------------------------------------------------

// The rows a table holds at one generation as its vector map has them, mapped read-only.
struct VectorMap {
  std::shared_ptr<const MappedVectors> mapping;
  const std::int64_t* rowids = nullptr;  // ascending
  const float* rows = nullptr;           // unit vectors, `count` rows of the table's width
  std::size_t count = 0;
};

// The map of `entry`'s table when it holds exactly that generation: the same generation and
// width, the same lowest and highest row id as the caller's read transaction finds, and a size
// that matches its header. None for a missing, short, damaged or foreign map, or another
// generation's.
std::optional<VectorMap> open_map(const stdfs::path& maps_dir, const CatalogEntry& entry, std::int64_t min_rowid,
                                  std::int64_t max_rowid);
// The map's rows as a snapshot of `entry`'s generation, in blocks of kBlockRows rows, or in
// the blocks of `layout` (the same rows, from the database) when given. None when `layout`
// does not hold the map's row ids.
std::shared_ptr<const CacheSnapshot> map_snapshot(const VectorMap& map, const CatalogEntry& entry,
                                                  const CacheSnapshot* layout = nullptr);
// The map of `entry`'s generation as a snapshot, when the map holds the rows the read
// transaction of `db` sees; none otherwise.
std::shared_ptr<const CacheSnapshot> mapped_snapshot(Connection& c, const sqlite::Connection& db,
                                                     const CatalogEntry& entry);
// Writes `snapshot` as the map of `table` and publishes it whole, replacing the map before it.
// False when it could not be written (a full disk, a folder that cannot be written): nothing
// a reader sees changed then, and no temporary file is left.
bool write_map(const stdfs::path& maps_dir, const std::string& table, const CacheSnapshot& snapshot) noexcept;
// Removes the map of `table`; a missing one is no error.
void remove_map(const stdfs::path& maps_dir, const std::string& table) noexcept;
// Has the map of `snapshot` (of `table`, just loaded from the database) written in the
// background, after which it takes the loaded snapshot's place.
void queue_map(Connection& c, const std::string& table, std::shared_ptr<const CacheSnapshot> snapshot);

// ---- full-text index ----------------------------------------------------------------------

bool has_schema_object(const sqlite::Connection& db, const char* type, const std::string& name);
// Makes the three triggers that keep `table`'s full-text index exact for other writers.
void create_fts_triggers(Connection& c, const std::string& table);
// Inside a write transaction: the triggers of `table` are the ones that stand aside for this
// engine, made anew when they are not.
void ensure_fts_triggers(Connection& c, const std::string& table);
// Inside a write transaction: gives `table`'s full-text index its write settings, once per
// connection and table.
void tune_fts(Connection& c, const std::string& table);
// Applies the full-text changes of a write at its end (see vector_fts.cpp).
void index_text(Connection& c, VectorChanges& changes);

}  // namespace kesto::stores::vectordb::detail
