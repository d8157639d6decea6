// Nearest-neighbour search over a table's cached vectors, split over cores, and hybrid search
// that fuses it with the full-text ranking.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "kesto/stores/fts_topk.hpp"
#include "kesto/stores/vector_engine_detail.hpp"

namespace kesto::stores::vectordb {

using namespace detail;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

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
  const std::size_t rows = first < last ? starts[last - 1] + snapshot.blocks[last - 1]->size() - begin : 0;
  std::vector<float> sims(rows);
  for (std::size_t b = first; b < last; ++b) {
    const auto& block = *snapshot.blocks[b];
    float* out = sims.data() + (starts[b] - begin);
    if (unit_query) {
      dot_products(block.vectors(), block.size(), snapshot.dimension, unit_query, out);
    } else {
      std::fill(out, out + block.size(), std::numeric_limits<float>::quiet_NaN());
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
    offset += block->size();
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
    out.push_back({snapshot.blocks[b]->rowid(position - starts[b]), best[i].distance});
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

}  // namespace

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

}  // namespace kesto::stores::vectordb
