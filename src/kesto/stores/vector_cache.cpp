// The in-memory vectors of a table: loaded from the database on the cores this process may
// take, and carried along by the writes of this process block by block.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "kesto/stores/vector_engine_detail.hpp"

namespace kesto::stores::vectordb {

using namespace detail;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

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
  const auto range = rowid_range(db, entry.name);
  if (!range) return snapshot;
  const std::int64_t lowest = range->first;
  const std::int64_t highest = range->second;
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

}  // namespace

namespace detail {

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
  std::shared_ptr<const CacheSnapshot> loaded = mapped_snapshot(c, db, entry);
  bool from_database = false;
  if (!loaded) {
    loaded = load_snapshot(c, db, entry);
    from_database = true;
  }
  {
    MutexLock lock(cache->swap);
    // The older snapshots describe rows that are gone; keeping them would only hold memory.
    cache->recent.assign(1, loaded);
  }
  if (from_database) queue_map(c, entry.name, loaded);
  return loaded;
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
      if (it == end || it->first > block->last_rowid()) {
        blocks.push_back(block);
        continue;
      }
      auto copy = std::make_shared<CacheBlock>();
      copy->rowids.reserve(block->size());
      copy->unit_rows.reserve(block->size() * dim);
      for (std::size_t i = 0; i < block->size(); ++i) {
        const std::int64_t rowid = block->rowid(i);
        if (it != end && it->first < rowid) return nullptr;  // not a stored row: out of order
        const float* source = block->vectors() + i * dim;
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
    if (!blocks.empty() && blocks.back()->last_rowid() >= it->first) return nullptr;
    if (!open || open->rowids.size() >= kBlockRows) {
      if (!open && !blocks.empty() && blocks.back()->size() < kBlockRows) {
        open = owned_copy(*blocks.back(), dim);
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
  for (const auto& block : blocks) next->rows += block->size();
  return next;
}

}  // namespace detail

}  // namespace kesto::stores::vectordb
