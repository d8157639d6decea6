#pragma once

// The resident graph: the structure of one graph database held in memory, so that traversals
// and whole-graph algorithms run over integer arrays instead of recursive statements over text
// ids. Every node id (those of the `nodes` table, and edge endpoints without a row there) is
// interned as a dense index; edges are kept as compressed adjacency in both directions, each
// entry carrying its edge's type. Only ids, types and endpoints are read to build it, never
// labels or attribute JSON: the whole-graph algorithms need no more. The node records (label
// and attributes too) are read only when an operation first returns records, and the edges'
// attrs only when one first returns edges, each then all in one scan and kept with the graph.
//
// Node order: the rows of `nodes` in row order, then the endpoints without a row in the order
// of the edge rows (from before to). This is the order the whole-graph algorithms list and break
// ties in.
//
// Adjacency order, which decides the order of traversal results: the edges leaving a node by
// (target id, type) in text order, the edges entering it by (type, row order); the simple
// successor and predecessor lists (one entry per ordered pair) in the order of each pair's
// first edge row.
//
// Threads: a MemoryGraph never changes after load() except for its kept node records and edge
// attrs, each filled once, under a lock, by whichever thread first asks; any number of threads
// may use one graph at once. The traversal helpers keep their scratch space per thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/value.hpp"

namespace kesto::sqlite {
class Connection;
}

namespace kesto::graph {

class GraphConnection;

class MemoryGraph {
 public:
  using Index = std::int32_t;

  // One adjacency entry: the node at the other end, the edge's type as its rank among the
  // distinct edge types in text order, and the edge's rank in row order.
  struct Entry {
    Index node;
    std::int32_t type;
    std::int32_t row;
  };

  enum class Walk { forwards, backwards, both };

  // Type name and count, in text order of the names (an empty type stays the empty text).
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;

  // Reads the structure of the database `db` is open on. The caller holds a read transaction,
  // so both tables are read from one snapshot. Throws what the connection raises.
  static std::shared_ptr<MemoryGraph> load(sqlite::Connection& db);

  MemoryGraph() = default;
  ~MemoryGraph();
  MemoryGraph(const MemoryGraph&) = delete;
  MemoryGraph& operator=(const MemoryGraph&) = delete;

  std::size_t size() const { return ids_.size(); }
  std::size_t edge_rows() const { return edge_rows_; }
  std::optional<Index> find(std::string_view id) const;
  const std::string& id(Index i) const { return ids_[static_cast<std::size_t>(i)]; }
  // Whether the id has a row in `nodes` (not only edges).
  bool stored(Index i) const { return stored_[static_cast<std::size_t>(i)] != 0; }
  // The position of the id among all ids in text order.
  std::int32_t text_rank(Index i) const { return text_rank_[static_cast<std::size_t>(i)]; }
  // The rank of an edge type; none when no edge has it.
  std::optional<std::int32_t> edge_type(std::string_view type) const;

  std::span<const Entry> out(Index v) const { return span_of(out_offsets_, out_, v); }
  std::span<const Entry> in(Index v) const { return span_of(in_offsets_, in_, v); }
  std::span<const Index> successors(Index v) const { return span_of(succ_offsets_, succ_, v); }
  std::span<const Index> predecessors(Index v) const { return span_of(pred_offsets_, pred_, v); }
  std::size_t out_degree(Index v) const { return successors(v).size(); }

  const Counts& node_counts() const { return node_counts_; }
  const Counts& edge_counts() const { return edge_counts_; }

  // The nodes a breadth-first walk from `seed` first reaches within `depth` hops, in the order
  // reached (the seed first; per node its out-edges, then its in-edges, as the walk allows),
  // each once. With a type, every hop uses an edge of that rank (a rank no edge has reaches
  // nothing). Ids without a row are walked through and listed like any other.
  std::vector<Index> reach(Index seed, int depth, Walk walk, std::optional<std::int32_t> type = std::nullopt) const;

  // The ids from `from` to `to` of the first shortest path found by a breadth-first search over
  // edges taken either way, within `limit` hops, stepping only onto nodes with a row: nodes are
  // expanded in queue order, each one's out-edges before its in-edges, and the search ends when
  // `to` is first reached. None when there is no such path; `from` and `to` must differ.
  std::optional<std::vector<Index>> shortest_chain(Index from, Index to, int limit) const;

  // The nodes of `among` other than `seed` that a directed walk from `seed` (forwards along
  // edges, or backwards against them) reaches without leaving `among`, in the order of `among`.
  // Empty when `seed` is not among them.
  std::vector<Index> reachable_within(Index seed, const std::vector<Index>& among, bool forwards) const;

  // The edges with both ends in `nodes`, self-loops included, as (from, to) per stored edge: by
  // from id in text order, then by type and row order.
  std::vector<std::pair<Index, Index>> edges_among(const std::vector<Index>& nodes) const;

  // The stored edge the store reports for a step between u and v: of the edges from u to v the
  // one whose type comes first in text order, else likewise of those from v to u. None when no
  // edge joins them.
  struct Joining {
    Index from;
    Index to;
    std::int32_t type;
    std::int32_t row;
  };
  std::optional<Joining> joining(Index u, Index v) const;
  const std::string& edge_type_name(std::int32_t rank) const { return edge_types_[static_cast<std::size_t>(rank)]; }

  // The attrs of the edge of rank `row` in row order. The first call reads every edge's attrs
  // through `conn` and keeps them as text; when the edges read then are no longer those this
  // graph was built from (written since), none is kept and every call gives none, and the
  // caller reads the edge itself. Throws GraphDbError (and reads again on the next call).
  std::optional<Metadata> edge_attrs(std::int32_t row, GraphConnection& conn) const;

  // Copies of the node records of `wanted`, in that order. The first call reads every node's
  // record through `conn` and keeps them; a node whose row is gone by then is left out. Throws
  // GraphDbError (and reads again on the next call).
  std::vector<GraphNode> records(const std::vector<Index>& wanted, GraphConnection& conn) const;

 private:
  template <class T>
  static std::span<const T> span_of(const std::vector<std::int64_t>& offsets, const std::vector<T>& items, Index v) {
    const auto i = static_cast<std::size_t>(v);
    return {items.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }

  Index intern(std::string_view id);

  std::optional<Index> find(std::string_view id, std::size_t hash) const;
  void grow_slots();

  // The ids by index, their hashes, and an open-addressing table of indexes (-1: empty slot)
  // whose size is a power of two at least twice the number of ids.
  std::vector<std::string> ids_;
  std::vector<std::size_t> hashes_;
  std::vector<Index> slots_;
  std::vector<char> stored_;
  std::vector<std::int32_t> text_rank_;
  std::vector<std::string> edge_types_;  // by rank
  std::size_t edge_rows_ = 0;

  std::vector<std::int64_t> out_offsets_, in_offsets_, succ_offsets_, pred_offsets_;
  std::vector<Entry> out_, in_;
  // The walks' copy of the adjacency, nodes only: per node its out-entries' nodes, then its
  // in-entries' nodes, in adjacency order, so one walk step reads one span and one run of ids.
  struct Steps {
    std::int64_t begin;
    std::int32_t outs;
    std::int32_t ins;
  };
  std::vector<Steps> steps_;
  std::vector<Index> step_nodes_;
  std::span<const Index> steps(Index v, Walk walk) const;
  std::vector<Index> succ_, pred_;

  Counts node_counts_, edge_counts_;

  // The edge attrs as stored, by row: row r's text is [offsets[r], offsets[r + 1]) of the text.
  // Filled once under the mutex.
  enum class Kept { unread, kept, outdated };
  mutable std::mutex edge_attrs_mutex_;
  mutable std::atomic<Kept> edge_attrs_kept_{Kept::unread};
  mutable std::vector<std::size_t> edge_attr_offsets_;
  mutable std::string edge_attr_text_;

  // The node records by index, filled once under the mutex; empty for ids without a row.
  mutable std::mutex records_mutex_;
  mutable std::atomic<bool> records_kept_{false};
  mutable std::vector<std::optional<GraphNode>> records_;
};

}  // namespace kesto::graph
