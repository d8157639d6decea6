#pragma once

// The graph's second and third query tiers, beside the store's own bounded traversals:
//
// - GraphQueryPlanner decides for one requested graph operation whether it runs as the store's
//   bounded traversal, as an algorithm on a bounded subgraph, from precomputed node attributes,
//   or only in an offline batch run.
// - GraphNxEngine takes a bounded subgraph around a seed (or, offline, the whole SQLite graph)
//   and runs one algorithm on it: ancestors, descendants, simple cycles, weakly connected
//   components, PageRank, all shortest paths. Over a SqliteGraphStore it works on the store's
//   resident graph (see SqliteGraphStore::memory_graph) with the results the store's subgraph
//   and whole-table reads would give, in the same order; over any other store it loads the
//   store's subgraph and builds a transient directed graph.
//
// The algorithms are built in, so an engine can always be constructed. Both log to
// "kesto.graph.nx_engine".
//
// Threads: a planner and an engine never change after construction and keep nothing between
// calls; any number of threads may use one at once (an engine as far as its store allows).

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::graph {

class MemoryGraph;

// Limit of the visit estimate for the store's traversals; its successor, 50001, is also the
// estimate of a power that overflows.
inline constexpr std::int64_t GRAPH_NATIVE_VISIT_MAX = 50000;
// Limit of the visit estimate for subgraph analyses, and the engine's default node cap of a
// loaded subgraph.
inline constexpr std::int64_t GRAPH_NX_SUBGRAPH_MAX = 20000;

// The operation classes, matched by exact, case-sensitive name.
inline constexpr std::string_view NATIVE_OPS[] = {"neighbors", "path", "subgraph", "stats"};
inline constexpr std::string_view NX_OPS[] = {"ancestors",  "descendants",      "cycles",
                                              "components", "local_centrality", "all_paths"};
inline constexpr std::string_view GLOBAL_OPS[] = {"pagerank", "global_centrality", "global_components"};

// The name under which the built-in algorithms appear in log lines.
inline constexpr const char* GRAPH_LIBRARY_NAME = "kesto graph engine";

enum class Tier {
  SQLITE_CTE = 1,      // the store's bounded recursive traversal
  NETWORKX,            // an algorithm of the engine over a bounded subgraph, interactively
  SERVE_MATERIALIZED,  // precomputed metric values stored in node attributes
  OFFLINE_BATCH,       // not interactively: an offline batch run over the whole graph
};

// "SQLITE_CTE", "NETWORKX", "SERVE_MATERIALIZED", "OFFLINE_BATCH".
const char* tier_name(Tier tier);

struct Plan {
  Tier tier;
  std::string note = {};  // why, when there is something to report
  bool degraded = false;  // the plan narrows the work, so the answer may be partial
  // Hints for the tier; only "subgraph_cap" (a whole number), only on NETWORKX plans.
  Metadata extra = empty_metadata();
};

// A visit estimate: a whole number that may lie far beyond the 64-bit range (10.0 at depth 20
// gives ten to the twentieth power). Every truncated double and every 64-bit integer plus one
// is held exactly.
using VisitEstimate = long double;
static_assert(std::numeric_limits<VisitEstimate>::digits >= 64, "a visit estimate must hold any int64 + 1");

// The estimate as a plain decimal whole number ("100000000000000000000", never an exponent).
std::string whole_number_text(VisitEstimate estimate);

// Edge total over node total of a statistics map ("total_nodes", "total_edges"): a missing, zero
// or otherwise empty node total counts as 1, a missing edge total as 0. Throws TypeError when
// `stats` is not a map, the edge total is not a number, or the node total is neither a number
// nor empty.
double _avg_degree(const Value& stats);

// depth + 1 when avg_degree is at most 1.0; otherwise avg_degree to the power depth, truncated
// toward zero, or GRAPH_NATIVE_VISIT_MAX + 1 when that power overflows a double.
VisitEstimate _estimate_visited(double avg_degree, std::int64_t depth);

// Whether precomputed metrics are fresh enough to serve `op`: no rule exists yet, so never.
bool _is_fresh(const Metadata& materialized_attrs, std::string_view op);

// A depth parameter as a whole number: integers unchanged, reals truncated toward zero, text
// read as a decimal integer. Throws TypeError for any other kind of value (none included) and
// ValueError for text that is not a whole number or a value outside the 64-bit range.
std::int64_t depth_value(const Value& depth);

class GraphQueryPlanner {
 public:
  // The limits are kept as given.
  explicit GraphQueryPlanner(std::int64_t native_visit_max = GRAPH_NATIVE_VISIT_MAX,
                             std::int64_t nx_subgraph_max = GRAPH_NX_SUBGRAPH_MAX)
      : _native_max(native_visit_max), _nx_max(nx_subgraph_max) {}

  // A new plan for `op`. Reads only "depth" and "max_depth" of `params` and "total_nodes" and
  // "total_edges" of `stats` (the shape of GraphStore::stats), and those only for native and
  // analysis operations. Plans that narrow the work are logged as warnings, unclassified
  // operations at info level. Throws what depth_value and _avg_degree throw (TypeError also
  // when `params` is not a map); never touches a store.
  Plan plan(std::string_view op, const Value& params, const Value& stats, bool interactive = true,
            const std::optional<Metadata>& materialized_attrs = std::nullopt) const;

 private:
  std::int64_t _native_max;
  std::int64_t _nx_max;
};

// A simple directed graph over node ids: at most one edge per ordered pair, self-loops allowed.
// Nodes are numbered in insertion order, which is the order of every listing and decides ties.
// Node and edge attributes are the records the graph was built from; they must outlive it.
class Digraph {
 public:
  using Index = std::int32_t;

  // Adds the node, or gives an existing one these attributes; returns its index.
  Index add_node(const std::string& id, const GraphNode* record = nullptr);
  // Adds the edge, adding missing endpoints as nodes without attributes; an existing edge of the
  // pair takes the new attributes instead.
  void add_edge(const std::string& from_id, const std::string& to_id, const GraphEdge* record = nullptr);

  // Room for this many nodes and edges; changes nothing else.
  void reserve(std::size_t nodes, std::size_t edges);

  std::size_t size() const { return ids_.size(); }
  std::size_t edge_count() const { return edge_count_; }
  const std::string& id(Index i) const { return ids_[static_cast<std::size_t>(i)]; }
  std::optional<Index> index_of(const std::string& id) const;
  // The record a node was added with; none for a bare edge endpoint.
  const GraphNode* node_record(Index i) const { return records_[static_cast<std::size_t>(i)]; }
  // The record of the last edge added for the pair; none when there is no such edge.
  const GraphEdge* edge_record(Index from, Index to) const;

  // Distinct successors and predecessors, in the order their edges were first added.
  const std::vector<Index>& successors(Index i) const { return out_[static_cast<std::size_t>(i)]; }
  const std::vector<Index>& predecessors(Index i) const { return in_[static_cast<std::size_t>(i)]; }
  std::size_t out_degree(Index i) const { return out_[static_cast<std::size_t>(i)].size(); }

 private:
  // One key per ordered pair of nodes.
  static std::uint64_t edge_key(Index from, Index to);

  std::vector<std::string> ids_;
  std::vector<const GraphNode*> records_;
  std::unordered_map<std::string, Index> index_;
  std::vector<std::vector<Index>> out_;
  std::vector<std::vector<Index>> in_;
  std::unordered_map<std::uint64_t, const GraphEdge*> edges_;
  std::size_t edge_count_ = 0;
};

// PageRank scores by node id, in the graph's node order.
using Scores = std::vector<std::pair<std::string, double>>;

// The directed graph of a loaded node and edge list: nodes in list order, then edges in list
// order (the last of several edges of one ordered pair gives its attributes, and they count
// once); edge endpoints that are not among the nodes are added bare, in edge order. The graph
// points into both lists, which must outlive it.
Digraph _build_digraph(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges);
Digraph _build_digraph(std::vector<GraphNode>&& nodes, const std::vector<GraphEdge>& edges) = delete;
Digraph _build_digraph(const std::vector<GraphNode>& nodes, std::vector<GraphEdge>&& edges) = delete;
Digraph _build_digraph(std::vector<GraphNode>&& nodes, std::vector<GraphEdge>&& edges) = delete;

// Unweighted PageRank by power iteration: uniform start and teleport, the mass of nodes without
// out-edges spread evenly, at most max_iter passes, stopping once the summed absolute change is
// below size × tol. The scores are not normalised afterwards. An empty graph gives no scores.
Scores _pagerank(const Digraph& G, double alpha = 0.85, int max_iter = 100, double tol = 1e-6);

class GraphNxEngine {
 public:
  // Borrows `store`, which must outlive the engine. A subgraph keeps at most subgraph_max
  // nodes (taken as given; below 0 keeps none).
  explicit GraphNxEngine(GraphStore& store, std::int64_t subgraph_max = GRAPH_NX_SUBGRAPH_MAX)
      : _store(store), _subgraph_max(subgraph_max) {}

  // Local operations: each loads the subgraph within min(depth, 4) hops either way of its seed
  // (see _load_subgraph) and works inside it only. A seed that is not stored gives an empty
  // result. Store errors reach the caller.

  // The loaded nodes with a directed path to node_id, in the loaded order, node_id excluded.
  std::vector<GraphNode> ancestors(const std::string& node_id, int depth = 4) const;
  // The loaded nodes reachable from node_id, in the loaded order, node_id excluded.
  std::vector<GraphNode> descendants(const std::string& node_id, int depth = 4) const;
  // Every elementary directed cycle once, as its ids in edge order (a self-loop is a cycle of
  // one id). Cycles are listed by their first node in graph order, each starting there.
  std::vector<std::vector<std::string>> find_cycles(const std::string& node_id, int depth = 3) const;
  // Weakly connected components, largest first; equal sizes keep graph order.
  std::vector<std::vector<std::string>> local_components(const std::string& node_id, int depth = 3) const;
  // The top_k nodes by PageRank (alpha 0.85), highest first, equal scores in graph order, as
  // maps {"id", "type", "label", "score"} (score rounded to 6 decimal places).
  std::vector<Metadata> local_centrality(const std::string& node_id, int depth = 3, int top_k = 10) const;
  // Every shortest directed path from from_id to to_id inside the subgraph loaded around
  // from_id, each as its ids from from_id to to_id; the one path [from_id] when they are equal;
  // none when to_id is unreachable there or either id is not loaded.
  std::vector<std::vector<std::string>> all_shortest_paths(const std::string& from_id, const std::string& to_id,
                                                           int depth = 4) const;

  // Whole-graph operations over the SQLite store's resident graph, which they read ids and
  // endpoints of only. Both need a SqliteGraphStore and throw RuntimeError "global_pagerank /
  // global_components require SqliteGraphStore backend" otherwise (global_pagerank after reading
  // stats() and logging).

  // PageRank (alpha 0.85) of every node, unrounded; logs the stored node count at INFO first.
  Scores global_pagerank() const;
  // Weakly connected components of the whole graph, largest first, equal sizes in the order of
  // their first node in graph order; the ids of a component in graph order.
  std::vector<std::vector<std::string>> global_weakly_connected_components() const;

  // The store's subgraph around node_id at min(depth, 4); when it has more than the cap, logs a
  // warning and keeps the first cap nodes in store order and only the edges among them.
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> _load_subgraph(const std::string& node_id, int depth) const;
  // Every row of the SQLite store's nodes and edges tables, in row order, read on the calling
  // thread's connection; the whole-graph operations give the results of a graph built of it.
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> _full_load() const;

 private:
  // The records of the loaded subgraph around the seed that lie on a directed path from it
  // (forwards) or to it.
  std::vector<GraphNode> reachable(const std::string& node_id, int depth, bool forwards) const;
  // The SQLite store's resident graph; throws the backend error for any other store.
  std::shared_ptr<const MemoryGraph> whole_graph() const;

  GraphStore& _store;
  std::int64_t _subgraph_max;
};

}  // namespace kesto::graph
