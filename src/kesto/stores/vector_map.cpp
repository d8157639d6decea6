// The vector maps: one file per table in the folder kVectorMapsDirName beside the database,
// holding the table's rows at one generation exactly as the cache holds them (row ids, then the
// vectors scaled to unit length, NaN throughout for a row without a usable vector). A search
// that finds the map of the generation its read transaction sees scans the mapped file instead
// of loading and scaling every vector; anything else about the map (another generation, width
// or row range, a short or foreign file) leaves the search to the database, as before.
//
// The file, in the byte order of the machine that wrote it:
//   MapHeader (below), at offset 0;
//   the row ids, int64, ascending, at rowids_offset;
//   the vectors, float32, rows × dimension, at vectors_offset (a multiple of 4096), to the end.
// A map is never changed once published: it is written whole to a temporary file in the same
// folder (held under an flock while it is written, so that a later writer can tell the
// temporary of a writer that died and remove it), flushed, renamed over the old map, and the
// folder flushed. A reader that still maps the old file keeps it until it lets go.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "kesto/core/fs.hpp"
#include "kesto/core/random.hpp"
#include "kesto/stores/vector_engine_detail.hpp"

namespace kesto::stores::vectordb {

using namespace detail;
using fs::Descriptor;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr char kMagic[8] = {'K', 'E', 'S', 'T', 'O', 'V', 'M', '\n'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
// The vectors are scaled to unit length; a map without it is not one this engine can scan.
constexpr std::uint32_t kUnitVectors = 1;
constexpr std::uint64_t kVectorAlignment = 4096;
constexpr const char* kMapSuffix = ".map";
constexpr const char* kTemporaryMark = ".map.tmp-";
// How much of a map is written before the disk is asked to start on it.
constexpr off_t kWritebackPiece = off_t{32} << 20;

struct MapHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t byte_order;
  std::uint32_t flags;
  std::uint32_t header_size;
  std::uint64_t dimension;
  std::uint64_t rows;
  std::int64_t generation;
  std::int64_t min_rowid;
  std::int64_t max_rowid;
  std::uint64_t rowids_offset;
  std::uint64_t vectors_offset;
  std::uint64_t file_size;
  // FNV-1a of every byte before it.
  std::uint64_t check;
};
static_assert(sizeof(MapHeader) == 96 && std::is_trivially_copyable_v<MapHeader>);

std::uint64_t header_check(const MapHeader& h) {
  std::uint64_t hash = 1469598103934665603ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&h);
  for (std::size_t i = 0; i < offsetof(MapHeader, check); ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Where the parts of a map of `rows` rows of `dimension` floats lie; false when the sizes do
// not fit in a file.
bool layout_of(std::uint64_t rows, std::uint64_t dimension, MapHeader& h) {
  std::uint64_t rowid_bytes = 0;
  std::uint64_t vector_floats = 0;
  std::uint64_t vector_bytes = 0;
  if (__builtin_mul_overflow(rows, std::uint64_t{8}, &rowid_bytes) ||
      __builtin_mul_overflow(rows, dimension, &vector_floats) ||
      __builtin_mul_overflow(vector_floats, std::uint64_t{4}, &vector_bytes)) {
    return false;
  }
  h.rowids_offset = sizeof(MapHeader);
  const std::uint64_t rowids_end = h.rowids_offset + rowid_bytes;
  if (rowids_end < h.rowids_offset || rowids_end > (std::uint64_t{1} << 62)) return false;
  h.vectors_offset = (rowids_end + kVectorAlignment - 1) / kVectorAlignment * kVectorAlignment;
  if (__builtin_add_overflow(h.vectors_offset, vector_bytes, &h.file_size)) return false;
  return h.file_size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// The file name of `table`'s map; empty for a name that is not plain (one written by another
// program into the catalog), which then has no map.
std::string map_file_name(const std::string& table) {
  if (table.empty() || table.size() > 200) return {};
  for (char ch : table) {
    bool plain =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!plain) return {};
  }
  return text::ascii_lower(table) + kMapSuffix;
}

// The permission bits of the database file beside the maps folder, which the maps take: they
// hold the same vectors. Owner only when the file cannot be read.
mode_t database_mode(int parent) {
  struct stat st {};
  if (::fstatat(parent, kDatabaseFileName, &st, 0) != 0) return 0600;
  return st.st_mode & 0666;
}

// The maps folder, opened without following a link in its place; none when it is missing (and
// `create` is false) or cannot be opened. `file_mode` is set to the mode a new map gets.
Descriptor open_maps_dir(const stdfs::path& maps_dir, bool create, mode_t* file_mode = nullptr) {
  const stdfs::path parent_path = maps_dir.has_parent_path() ? maps_dir.parent_path() : stdfs::path(".");
  Descriptor parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return Descriptor();
  const mode_t mode = database_mode(parent.get());
  if (file_mode != nullptr) *file_mode = mode;
  const std::string name = maps_dir.filename().string();
  // The folder is searchable by whoever may read the database.
  const mode_t folder_mode = mode | ((mode & 0444) >> 2);
  if (create && ::mkdirat(parent.get(), name.c_str(), folder_mode) != 0 && errno != EEXIST) return Descriptor();
  return Descriptor(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool write_all(int fd, const void* data, std::size_t length, off_t& at) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const std::size_t piece = std::min<std::size_t>(length, std::size_t{1} << 30);
    const ssize_t n = ::pwrite(fd, bytes, piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// Removes the temporaries in the folder whose writer is gone: a live writer holds the flock of
// its own, and one that died let it go.
void remove_dead_temporaries(int dir) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.find(kTemporaryMark) == std::string::npos) continue;
    Descriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) dead.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : dead) ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace

namespace detail {

MappedVectors::~MappedVectors() {
  ::munmap(base, length);
}

std::shared_ptr<CacheBlock> owned_copy(const CacheBlock& block, std::size_t dimension) {
  auto copy = std::make_shared<CacheBlock>();
  const std::size_t rows = block.size();
  copy->rowids.reserve(std::max(rows, kBlockRows));
  copy->unit_rows.reserve(std::max(rows, kBlockRows) * dimension);
  for (std::size_t i = 0; i < rows; ++i) copy->rowids.push_back(block.rowid(i));
  copy->unit_rows.insert(copy->unit_rows.end(), block.vectors(), block.vectors() + rows * dimension);
  return copy;
}

std::optional<VectorMap> open_map(const stdfs::path& maps_dir, const CatalogEntry& entry, std::int64_t min_rowid,
                                  std::int64_t max_rowid) {
  const std::string file = map_file_name(entry.name);
  if (file.empty()) return std::nullopt;
  Descriptor dir = open_maps_dir(maps_dir, false);
  if (!dir) return std::nullopt;
  Descriptor fd(::openat(dir.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  MapHeader h{};
  if (st.st_size < static_cast<off_t>(sizeof h) || ::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
    return std::nullopt;
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kFormatVersion || h.byte_order != kByteOrder ||
      h.header_size != sizeof h || h.check != header_check(h) || (h.flags & kUnitVectors) == 0) {
    return std::nullopt;
  }
  if (h.dimension != entry.dimension || h.generation != entry.generation || h.min_rowid != min_rowid ||
      h.max_rowid != max_rowid || h.rows == 0) {
    return std::nullopt;
  }
  // Distinct row ids in ascending order from the lowest to the highest: no more of them than the
  // range holds.
  if (h.rows - 1 > static_cast<std::uint64_t>(max_rowid) - static_cast<std::uint64_t>(min_rowid)) return std::nullopt;
  MapHeader expected{};
  if (!layout_of(h.rows, h.dimension, expected) || expected.rowids_offset != h.rowids_offset ||
      expected.vectors_offset != h.vectors_offset || expected.file_size != h.file_size ||
      static_cast<std::uint64_t>(st.st_size) != h.file_size) {
    return std::nullopt;
  }
  void* base = ::mmap(nullptr, h.file_size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return std::nullopt;
  VectorMap map;
  map.mapping = std::make_shared<const MappedVectors>(base, h.file_size);
  map.rowids = reinterpret_cast<const std::int64_t*>(static_cast<const char*>(base) + h.rowids_offset);
  map.rows = reinterpret_cast<const float*>(static_cast<const char*>(base) + h.vectors_offset);
  map.count = h.rows;
  // The row ids must be the table's range in ascending order: a search finds its rows by them.
  if (map.rowids[0] != min_rowid || map.rowids[map.count - 1] != max_rowid) return std::nullopt;
  for (std::size_t i = 1; i < map.count; ++i) {
    if (map.rowids[i] <= map.rowids[i - 1]) return std::nullopt;
  }
  return map;
}

std::shared_ptr<const CacheSnapshot> map_snapshot(const VectorMap& map, const CatalogEntry& entry,
                                                  const CacheSnapshot* layout) {
  auto snapshot = std::make_shared<CacheSnapshot>();
  snapshot->generation = entry.generation;
  snapshot->dimension = entry.dimension;
  snapshot->rows = map.count;
  auto view = [&](std::size_t first, std::size_t count) {
    auto block = std::make_shared<CacheBlock>();
    block->mapping = map.mapping;
    block->mapped_rowids = map.rowids + first;
    block->mapped_rows = map.rows + first * entry.dimension;
    block->mapped_count = count;
    snapshot->blocks.push_back(std::move(block));
  };
  if (layout == nullptr) {
    snapshot->blocks.reserve((map.count + kBlockRows - 1) / kBlockRows);
    for (std::size_t first = 0; first < map.count; first += kBlockRows) {
      view(first, std::min(kBlockRows, map.count - first));
    }
    return snapshot;
  }
  if (layout->rows != map.count || layout->dimension != entry.dimension) return nullptr;
  snapshot->blocks.reserve(layout->blocks.size());
  std::size_t first = 0;
  for (const auto& block : layout->blocks) {
    const std::size_t count = block->size();
    for (std::size_t i = 0; i < count; ++i) {
      if (block->rowid(i) != map.rowids[first + i]) return nullptr;
    }
    view(first, count);
    first += count;
  }
  return snapshot;
}

std::shared_ptr<const CacheSnapshot> mapped_snapshot(Connection& c, const sqlite::Connection& db,
                                                     const CatalogEntry& entry) {
  auto range = rowid_range(db, entry.name);
  if (!range) return nullptr;
  auto map = open_map(c.maps_dir, entry, range->first, range->second);
  return map ? map_snapshot(*map, entry) : nullptr;
}

bool write_map(const stdfs::path& maps_dir, const std::string& table, const CacheSnapshot& snapshot) noexcept {
  const std::string file = map_file_name(table);
  if (file.empty() || snapshot.rows == 0) return false;
  MapHeader h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kFormatVersion;
  h.byte_order = kByteOrder;
  h.flags = kUnitVectors;
  h.header_size = sizeof h;
  h.dimension = snapshot.dimension;
  h.rows = snapshot.rows;
  h.generation = snapshot.generation;
  h.min_rowid = snapshot.blocks.front()->rowid(0);
  h.max_rowid = snapshot.blocks.back()->last_rowid();
  if (!layout_of(h.rows, h.dimension, h)) return false;
  h.check = header_check(h);

  mode_t file_mode = 0600;
  Descriptor dir = open_maps_dir(maps_dir, true, &file_mode);
  if (!dir) return false;
  remove_dead_temporaries(dir.get());
  const std::string temporary =
      text::ascii_lower(table) + kTemporaryMark + std::to_string(::getpid()) + "-" + std::to_string(random_u64() >> 16);
  Descriptor fd(
      ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
  if (!fd) return false;
  bool ok = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  if (ok) {
    // Another writer may have taken the file for a dead one's before the lock was held, and
    // removed it: the name must still be this file.
    struct stat mine {};
    struct stat named {};
    ok = ::fstat(fd.get(), &mine) == 0 && ::fstatat(dir.get(), temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
  }
  try {
    // The room first, so that a full disk is found before anything is written.
    if (ok) ok = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(h.file_size)) == 0;
    off_t at = 0;
    if (ok) ok = write_all(fd.get(), &h, sizeof h, at);
    if (ok) {
      std::vector<std::int64_t> rowids;
      rowids.reserve(snapshot.rows);
      for (const auto& block : snapshot.blocks) {
        for (std::size_t i = 0; i < block->size(); ++i) rowids.push_back(block->rowid(i));
      }
      ok = write_all(fd.get(), rowids.data(), rowids.size() * sizeof(std::int64_t), at);
    }
    // The disk starts on what is written while the rest is being written, so the flush at the
    // end waits for little more than the last piece.
    off_t handed_on = 0;
    for (const auto& block : snapshot.blocks) {
      if (!ok) break;
      if (at < static_cast<off_t>(h.vectors_offset)) at = static_cast<off_t>(h.vectors_offset);
      ok = write_all(fd.get(), block->vectors(), block->size() * snapshot.dimension * sizeof(float), at);
      if (ok && at - handed_on >= kWritebackPiece) {
        ::sync_file_range(fd.get(), handed_on, at - handed_on, SYNC_FILE_RANGE_WRITE);
        handed_on = at;
      }
    }
    if (ok) ok = static_cast<std::uint64_t>(at) == h.file_size;
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) ok = ::fdatasync(fd.get()) == 0;
  if (ok) ok = ::renameat(dir.get(), temporary.c_str(), dir.get(), file.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return false;
  }
  // The rename reaches the disk with the folder; a failure here leaves a map that is whole
  // either way.
  ::fsync(dir.get());
  return true;
}

void remove_map(const stdfs::path& maps_dir, const std::string& table) noexcept {
  const std::string file = map_file_name(table);
  if (file.empty()) return;
  Descriptor dir = open_maps_dir(maps_dir, false);
  if (!dir) return;
  if (::unlinkat(dir.get(), file.c_str(), 0) == 0) ::fsync(dir.get());
}

}  // namespace detail

namespace {

// Puts `mapped` in the place of `loaded` (the same generation's rows from the database) among
// the table's cached snapshots, and the mapped blocks in the place of the loaded ones that
// later snapshots still share, so that the loaded copy's memory goes once no search holds it.
void adopt_mapped(TableCache& cache, const CacheSnapshot& loaded, const std::shared_ptr<const CacheSnapshot>& mapped) {
  std::unordered_map<const CacheBlock*, std::shared_ptr<const CacheBlock>> replacement;
  for (std::size_t i = 0; i < loaded.blocks.size(); ++i) replacement[loaded.blocks[i].get()] = mapped->blocks[i];
  MutexLock lock(cache.swap);
  for (auto& snapshot : cache.recent) {
    if (snapshot.get() == &loaded) {
      snapshot = mapped;
      continue;
    }
    bool shares = false;
    for (const auto& block : snapshot->blocks) shares = shares || replacement.count(block.get()) > 0;
    if (!shares) continue;
    auto rebased = std::make_shared<CacheSnapshot>(*snapshot);
    for (auto& block : rebased->blocks) {
      auto found = replacement.find(block.get());
      if (found != replacement.end()) block = found->second;
    }
    snapshot = std::move(rebased);
  }
}

// The entry of `table` when its generation is still `generation`, with the table's row range,
// in one read transaction of `db`.
struct Current {
  CatalogEntry entry;
  std::pair<std::int64_t, std::int64_t> range;
};
std::optional<Current> still_current(sqlite::Connection& db, const std::string& table, std::int64_t generation,
                                     std::size_t dimension) {
  Transaction tx(db, Transaction::Kind::deferred);
  auto entry = detail::catalog_entry(db, table);
  if (!entry || entry->generation != generation || entry->dimension != dimension) return std::nullopt;
  auto range = rowid_range(db, entry->name);
  tx.commit();
  if (!range) return std::nullopt;
  return Current{*entry, *range};
}

// Writes the map of one job when its generation is still the table's and no map of it is
// there, then lets the mapped rows take the loaded ones' place.
void write_job(Connection& c, const MapJobs::Job& job) {
  const CacheSnapshot& loaded = *job.snapshot;
  std::optional<Current> current;
  {
    Reader reader(c);
    current = still_current(reader.db(), job.table, loaded.generation, loaded.dimension);
  }
  if (!current) return;
  auto map = open_map(c.maps_dir, current->entry, current->range.first, current->range.second);
  if (!map) {
    if (!write_map(c.maps_dir, current->entry.name, loaded)) return;
    map = open_map(c.maps_dir, current->entry, current->range.first, current->range.second);
    if (!map) return;
  }
  auto mapped = map_snapshot(*map, current->entry, &loaded);
  if (mapped) adopt_mapped(*c.cache_of(current->entry.name), loaded, mapped);
}

void run_map_jobs(Connection& c) {
  MutexLock lock(c.map_jobs.mutex);
  for (;;) {
    while (c.map_jobs.pending.empty() && !c.map_jobs.stopping) lock.wait(c.map_jobs.wake);
    if (c.map_jobs.pending.empty()) return;  // stopping, with every map written
    MapJobs::Job job = std::move(c.map_jobs.pending.begin()->second);
    c.map_jobs.pending.erase(c.map_jobs.pending.begin());
    lock.unlock();
    try {
      write_job(c, job);
    } catch (const std::exception&) {
      // A map that could not be written is only missing: the next load has it written again.
    }
    job.snapshot.reset();
    lock.lock();
  }
}

}  // namespace

namespace detail {

void queue_map(Connection& c, const std::string& table, std::shared_ptr<const CacheSnapshot> snapshot) {
  if (!snapshot || snapshot->rows == 0 || map_file_name(table).empty()) return;
  {
    MutexLock lock(c.map_jobs.mutex);
    if (c.map_jobs.stopping) return;
    c.map_jobs.pending[text::ascii_lower(table)] = MapJobs::Job{table, std::move(snapshot)};
    if (!c.map_jobs.thread.joinable()) {
      try {
        c.map_jobs.thread = std::thread([&c] { run_map_jobs(c); });
      } catch (const std::system_error&) {
        // No thread to be had: the table is loaded again by the next process, as before.
        c.map_jobs.pending.clear();
        return;
      }
    }
  }
  c.map_jobs.wake.notify_all();
}

void close_maps(Connection& c) noexcept {
  {
    MutexLock lock(c.map_jobs.mutex);
    c.map_jobs.stopping = true;
  }
  c.map_jobs.wake.notify_all();
  if (c.map_jobs.thread.joinable()) c.map_jobs.thread.join();
  std::set<std::string> written;
  {
    MutexLock lock(c.written_mutex);
    written.swap(c.written);
  }
  for (const auto& table : written) {
    try {
      Reader reader(c);
      Transaction tx(reader.db(), Transaction::Kind::deferred);
      auto entry = detail::catalog_entry(reader.db(), table);
      if (!entry || mapped_snapshot(c, reader.db(), *entry)) continue;
      // The snapshot this connection's writes carried along, or, for a table that had no map
      // when it was written, its rows read now: the first writer of such a table pays the load
      // once, and every later one carries the map along.
      auto latest = current_snapshot(c, reader.db(), *entry);
      tx.commit();
      if (latest->rows > 0) write_map(c.maps_dir, entry->name, *latest);
    } catch (const std::exception&) {
      // As in the background: the map is only missing.
    }
  }
}

}  // namespace detail

}  // namespace kesto::stores::vectordb
