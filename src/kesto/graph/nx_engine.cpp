#include "kesto/graph/nx_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/graph/memory_graph.hpp"
#include "kesto/graph/sqlite_store.hpp"

namespace kesto::graph {

namespace {

const Logger& logger() {
  static const Logger instance = get_logger("kesto.graph.nx_engine");
  return instance;
}

template <std::size_t N>
bool in_set(const std::string_view (&set)[N], std::string_view op) {
  return std::find(std::begin(set), std::end(set), op) != std::end(set);
}

// The number a statistics total stands for, booleans as 0 and 1.
std::optional<double> number_of(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Exact comparison of an estimate with a 64-bit limit.
bool exceeds(VisitEstimate estimate, std::int64_t limit) {
  return estimate > static_cast<VisitEstimate>(limit);
}

// The estimate as a log argument: an integer when it fits, else the double it came from
// (beyond the 64-bit range every estimate is a truncated double power, or 2^63 exactly).
LogArg estimate_arg(VisitEstimate estimate) {
  constexpr VisitEstimate kTop = 9223372036854775807.0L;
  if (estimate >= -kTop && estimate <= kTop) return LogArg(static_cast<long long>(estimate));
  return LogArg(static_cast<double>(estimate));
}

// Python's round(x, 6): the correctly rounded 6-decimal text, read back.
double round6(double x) {
  if (!std::isfinite(x)) return x;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return std::strtod(buf, nullptr);
}

using Index = Digraph::Index;

// The loaded records, in loaded order, of the nodes other than the seed that a search from it
// reached (a distance of 0 or more).
std::vector<GraphNode> reached_records(const std::vector<GraphNode>& nodes, const Digraph& g, Index seed,
                                       const std::vector<int>& dist) {
  std::vector<GraphNode> out;
  for (const auto& n : nodes) {
    auto i = g.index_of(n.id());
    if (i && *i != seed && dist[static_cast<std::size_t>(*i)] >= 0) out.push_back(n);
  }
  return out;
}

// Over a Digraph or the resident graph, which list their nodes and neighbours alike:
// breadth-first from each node not yet met, in graph order, successors before predecessors.
template <class Graph>
std::vector<std::vector<std::string>> weak_components(const Graph& g) {
  std::vector<std::vector<std::string>> components;
  std::vector<char> seen(g.size(), 0);
  std::vector<Index> queue;
  for (std::size_t s = 0; s < g.size(); ++s) {
    if (seen[s]) continue;
    queue.assign(1, static_cast<Index>(s));
    seen[s] = 1;
    auto visit = [&](const auto& next) {
      for (Index w : next) {
        if (!seen[static_cast<std::size_t>(w)]) {
          seen[static_cast<std::size_t>(w)] = 1;
          queue.push_back(w);
        }
      }
    };
    for (std::size_t head = 0; head < queue.size(); ++head) {
      visit(g.successors(queue[head]));
      visit(g.predecessors(queue[head]));
    }
    std::vector<std::string> component;
    component.reserve(queue.size());
    for (Index v : queue) component.push_back(g.id(v));
    components.push_back(std::move(component));
  }
  std::stable_sort(components.begin(), components.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return components;
}

// Strongly connected component number of every node (Tarjan, without recursion).
std::vector<int> strong_components(const Digraph& g) {
  const std::size_t n = g.size();
  std::vector<int> component(n, -1);
  std::vector<int> order(n, -1);
  std::vector<int> low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<Index> stack;
  std::vector<std::pair<Index, std::size_t>> frames;
  int counter = 0;
  int components = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (order[root] >= 0) continue;
    frames.emplace_back(static_cast<Index>(root), 0);
    while (!frames.empty()) {
      auto& [v, next] = frames.back();
      const auto vi = static_cast<std::size_t>(v);
      if (next == 0 && order[vi] < 0) {
        order[vi] = low[vi] = counter++;
        stack.push_back(v);
        on_stack[vi] = true;
      }
      const auto& succ = g.successors(v);
      if (next < succ.size()) {
        const auto wi = static_cast<std::size_t>(succ[next++]);
        if (order[wi] < 0) {
          frames.emplace_back(static_cast<Index>(wi), 0);
        } else if (on_stack[wi]) {
          low[vi] = std::min(low[vi], order[wi]);
        }
        continue;
      }
      if (low[vi] == order[vi]) {
        Index w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[static_cast<std::size_t>(w)] = false;
          component[static_cast<std::size_t>(w)] = components;
        } while (w != v);
        ++components;
      }
      const int finished_low = low[vi];
      frames.pop_back();
      if (!frames.empty()) {
        const auto pi = static_cast<std::size_t>(frames.back().first);
        low[pi] = std::min(low[pi], finished_low);
      }
    }
  }
  return component;
}

// Johnson's enumeration of elementary cycles. Each cycle is found from its lowest-numbered node,
// searching only that node's strongly connected component among nodes numbered no lower.
std::vector<std::vector<std::string>> simple_cycles(const Digraph& g) {
  const std::size_t n = g.size();
  const std::vector<int> component = strong_components(g);
  std::vector<int> component_size(n, 0);
  for (int c : component) ++component_size[static_cast<std::size_t>(c)];

  std::vector<std::vector<std::string>> cycles;
  std::vector<bool> blocked(n, false);
  std::vector<std::vector<Index>> blockers(n);
  std::vector<Index> path;
  struct Frame {
    Index v;
    std::size_t next;
    bool closed;  // a cycle was found below this frame
  };
  std::vector<Frame> frames;
  std::vector<Index> touched;

  auto unblock = [&](Index u) {
    std::vector<Index> todo{u};
    blocked[static_cast<std::size_t>(u)] = false;
    while (!todo.empty()) {
      Index x = todo.back();
      todo.pop_back();
      auto waiting = std::move(blockers[static_cast<std::size_t>(x)]);
      blockers[static_cast<std::size_t>(x)].clear();
      for (Index w : waiting) {
        if (blocked[static_cast<std::size_t>(w)]) {
          blocked[static_cast<std::size_t>(w)] = false;
          todo.push_back(w);
        }
      }
    }
  };

  for (std::size_t si = 0; si < n; ++si) {
    const auto s = static_cast<Index>(si);
    const int c = component[si];
    const auto& own = g.successors(s);
    const bool self_loop = std::find(own.begin(), own.end(), s) != own.end();
    if (component_size[static_cast<std::size_t>(c)] == 1 && !self_loop) continue;
    auto usable = [&](Index w) { return w >= s && component[static_cast<std::size_t>(w)] == c; };

    for (Index t : touched) {
      blocked[static_cast<std::size_t>(t)] = false;
      blockers[static_cast<std::size_t>(t)].clear();
    }
    touched.clear();
    path.assign(1, s);
    blocked[si] = true;
    touched.push_back(s);
    frames.assign(1, Frame{s, 0, false});
    while (!frames.empty()) {
      Frame& top = frames.back();
      const auto& succ = g.successors(top.v);
      if (top.next < succ.size()) {
        const Index w = succ[top.next++];
        if (!usable(w)) continue;
        if (w == s) {
          std::vector<std::string> cycle;
          cycle.reserve(path.size());
          for (Index p : path) cycle.push_back(g.id(p));
          cycles.push_back(std::move(cycle));
          top.closed = true;
        } else if (!blocked[static_cast<std::size_t>(w)]) {
          blocked[static_cast<std::size_t>(w)] = true;
          touched.push_back(w);
          path.push_back(w);
          frames.push_back(Frame{w, 0, false});
        }
        continue;
      }
      const Index v = top.v;
      const bool closed = top.closed;
      if (closed) {
        unblock(v);
      } else {
        for (Index w : succ) {
          if (!usable(w)) continue;
          auto& list = blockers[static_cast<std::size_t>(w)];
          if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
        }
      }
      frames.pop_back();
      path.pop_back();
      if (!frames.empty() && closed) frames.back().closed = true;
    }
  }
  return cycles;
}

std::vector<int> bfs_distances(const Digraph& g, Index start, bool forwards) {
  std::vector<int> dist(g.size(), -1);
  std::deque<Index> todo{start};
  dist[static_cast<std::size_t>(start)] = 0;
  while (!todo.empty()) {
    Index v = todo.front();
    todo.pop_front();
    for (Index w : forwards ? g.successors(v) : g.predecessors(v)) {
      if (dist[static_cast<std::size_t>(w)] < 0) {
        dist[static_cast<std::size_t>(w)] = dist[static_cast<std::size_t>(v)] + 1;
        todo.push_back(w);
      }
    }
  }
  return dist;
}

// Every shortest path from source to target, in the order of the successor lists.
std::vector<std::vector<std::string>> shortest_paths(const Digraph& g, Index source, Index target) {
  if (source == target) return {{g.id(source)}};
  const auto from_source = bfs_distances(g, source, true);
  const int length = from_source[static_cast<std::size_t>(target)];
  if (length < 0) return {};
  const auto to_target = bfs_distances(g, target, false);
  // A node lies on a shortest path when its two distances add up to the path length.
  auto on_path = [&](Index w, int depth) {
    const auto wi = static_cast<std::size_t>(w);
    return from_source[wi] == depth && to_target[wi] >= 0 && to_target[wi] == length - depth;
  };
  std::vector<std::vector<std::string>> paths;
  std::vector<Index> path{source};
  std::vector<std::size_t> next{0};
  while (!next.empty()) {
    const Index v = path.back();
    if (v == target) {
      std::vector<std::string> ids;
      ids.reserve(path.size());
      for (Index p : path) ids.push_back(g.id(p));
      paths.push_back(std::move(ids));
      path.pop_back();
      next.pop_back();
      continue;
    }
    const auto& succ = g.successors(v);
    const int depth = static_cast<int>(path.size());
    std::size_t& i = next.back();
    while (i < succ.size() && !on_path(succ[i], depth)) ++i;
    if (i == succ.size()) {
      path.pop_back();
      next.pop_back();
      continue;
    }
    path.push_back(succ[i++]);
    next.push_back(0);
  }
  return paths;
}

template <class Graph>
Scores pagerank_of(const Graph& G, double alpha, int max_iter, double tol) {
  const std::size_t n = G.size();
  if (n == 0) return {};
  const double N = static_cast<double>(n);
  std::vector<double> pr(n, 1.0 / N);
  std::vector<double> prev(n);
  std::vector<double> out_degree(n);
  for (std::size_t i = 0; i < n; ++i) out_degree[i] = static_cast<double>(G.out_degree(static_cast<Index>(i)));
  for (int iteration = 0; iteration < max_iter; ++iteration) {
    prev = pr;
    double dangling_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (out_degree[i] == 0) dangling_sum += prev[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      double rank = (1.0 - alpha) / N + alpha * dangling_sum / N;
      for (Index p : G.predecessors(static_cast<Index>(i))) {
        const double d = out_degree[static_cast<std::size_t>(p)];
        if (d > 0) rank += alpha * prev[static_cast<std::size_t>(p)] / d;
      }
      pr[i] = rank;
    }
    double err = 0.0;
    for (std::size_t i = 0; i < n; ++i) err += std::fabs(pr[i] - prev[i]);
    if (err < N * tol) break;
  }
  Scores scores;
  scores.reserve(n);
  for (std::size_t i = 0; i < n; ++i) scores.emplace_back(G.id(static_cast<Index>(i)), pr[i]);
  return scores;
}

constexpr const char* kNeedsSqlite = "global_pagerank / global_components require SqliteGraphStore backend";

// A local load answered from a SQLite store's resident graph: the nodes the store's subgraph
// would return, in its order, already cut to the cap.
struct ResidentLoad {
  std::shared_ptr<const MemoryGraph> graph;
  SqliteGraphStore* store;
  std::vector<MemoryGraph::Index> nodes;
  bool with_edges;  // at depth 0 the store gives the node alone, without its edges
};

void warn_truncated(const std::string& node_id, std::size_t count, std::int64_t cap) {
  logger().warning("nx_engine: subgraph around %s has %d nodes > subgraph_max=%d — truncating. Result may be partial.",
                   node_id, count, static_cast<long long>(cap));
}

std::optional<ResidentLoad> resident_load(GraphStore& store, std::int64_t cap, const std::string& node_id, int depth) {
  auto* sqlite = dynamic_cast<SqliteGraphStore*>(&store);
  if (!sqlite) return std::nullopt;
  const int d = std::clamp(std::min(depth, 4), 0, 4);
  ResidentLoad load{sqlite->memory_graph(), sqlite, {}, d > 0};
  const MemoryGraph& g = *load.graph;
  if (auto seed = g.find(node_id)) {
    for (MemoryGraph::Index v : g.reach(*seed, d, MemoryGraph::Walk::both)) {
      if (g.stored(v)) load.nodes.push_back(v);
    }
  }
  if (static_cast<std::int64_t>(load.nodes.size()) > cap) {
    warn_truncated(node_id, load.nodes.size(), cap);
    load.nodes.resize(static_cast<std::size_t>(std::max<std::int64_t>(cap, 0)));
  }
  return load;
}

// The engine's graph of a resident load, as _build_digraph makes it of the store's subgraph.
Digraph digraph_of(const ResidentLoad& load) {
  const MemoryGraph& g = *load.graph;
  std::vector<std::pair<MemoryGraph::Index, MemoryGraph::Index>> edges;
  if (load.with_edges) edges = g.edges_among(load.nodes);
  Digraph out;
  out.reserve(load.nodes.size(), edges.size());
  for (MemoryGraph::Index v : load.nodes) out.add_node(g.id(v));
  for (const auto& [from, to] : edges) out.add_edge(g.id(from), g.id(to));
  return out;
}

}  // namespace

const char* tier_name(Tier tier) {
  switch (tier) {
    case Tier::SQLITE_CTE:
      return "SQLITE_CTE";
    case Tier::NETWORKX:
      return "NETWORKX";
    case Tier::SERVE_MATERIALIZED:
      return "SERVE_MATERIALIZED";
    case Tier::OFFLINE_BATCH:
      return "OFFLINE_BATCH";
  }
  return "?";
}

std::string whole_number_text(VisitEstimate estimate) {
  char buf[5000];
  std::snprintf(buf, sizeof buf, "%.0Lf", std::trunc(estimate));
  return buf;
}

double _avg_degree(const Value& stats) {
  if (!stats.is_object()) throw TypeError("graph statistics must be a map, not " + repr(stats));
  double nodes = 1.0;
  if (auto it = stats.find("total_nodes"); it != stats.end() && is_truthy(*it)) {
    auto n = number_of(*it);
    if (!n) throw TypeError("total_nodes is not a number: " + repr(*it));
    nodes = *n;
  }
  double edges = 0.0;
  if (auto it = stats.find("total_edges"); it != stats.end()) {
    auto e = number_of(*it);
    if (!e) throw TypeError("total_edges is not a number: " + repr(*it));
    edges = *e;
  }
  return edges / nodes;
}

VisitEstimate _estimate_visited(double avg_degree, std::int64_t depth) {
  if (avg_degree <= 1.0) return static_cast<VisitEstimate>(depth) + 1;
  const double power = std::pow(avg_degree, static_cast<double>(depth));
  if (!std::isfinite(power)) return static_cast<VisitEstimate>(GRAPH_NATIVE_VISIT_MAX + 1);
  return static_cast<VisitEstimate>(std::trunc(power));
}

bool _is_fresh(const Metadata& /*materialized_attrs*/, std::string_view /*op*/) {
  return false;
}

std::int64_t depth_value(const Value& depth) {
  if (depth.is_number_unsigned()) {
    const auto u = depth.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError("depth out of range: " + repr(depth));
    }
    return static_cast<std::int64_t>(u);
  }
  if (depth.is_number_integer()) return depth.get<std::int64_t>();
  if (depth.is_number_float()) {
    const double whole = std::trunc(depth.get<double>());
    if (!(std::fabs(whole) < 9.2e18)) throw ValueError("depth out of range: " + repr(depth));
    return static_cast<std::int64_t>(whole);
  }
  if (depth.is_string()) {
    if (auto parsed = args::python_int(depth.get<std::string>())) return *parsed;
    throw ValueError("depth is not a whole number: " + repr(depth));
  }
  throw TypeError("depth must be a number or a decimal text, not " + repr(depth));
}

Plan GraphQueryPlanner::plan(std::string_view op, const Value& params, const Value& stats, bool interactive,
                             const std::optional<Metadata>& materialized_attrs) const {
  const std::string name(op);
  if (in_set(GLOBAL_OPS, op)) {
    if (materialized_attrs && is_truthy(*materialized_attrs) && _is_fresh(*materialized_attrs, op)) {
      return Plan{Tier::SERVE_MATERIALIZED, name + ": serving precomputed attrs"};
    }
    if (interactive) return Plan{Tier::OFFLINE_BATCH, name + ": global-scope, must be run offline (batch=True)"};
    return Plan{Tier::OFFLINE_BATCH, name + ": global-scope offline batch"};
  }

  const bool native = in_set(NATIVE_OPS, op);
  const bool analysis = in_set(NX_OPS, op);
  if (!native && !analysis) {
    logger().info("graph planner: unclassified op %r — falling back to bounded SQLite traversal", name);
    return Plan{Tier::SQLITE_CTE, "unclassified op " + quote(name) + " narrowed to bounded traversal"};
  }

  if (!params.is_object()) throw TypeError("graph operation parameters must be a map, not " + repr(params));
  std::int64_t depth = native ? 1 : 3;
  if (auto it = params.find("depth"); it != params.end()) {
    depth = depth_value(*it);
  } else if (auto max_it = params.find("max_depth"); native && max_it != params.end()) {
    depth = depth_value(*max_it);
  }
  const double avg = _avg_degree(stats);
  const VisitEstimate estimate = _estimate_visited(avg, depth);
  const std::string estimate_text = whole_number_text(estimate);

  if (native) {
    if (!exceeds(estimate, _native_max)) return Plan{Tier::SQLITE_CTE};
    logger().warning(
        "graph planner: %s estimated %d nodes (depth=%d, avg_degree=%.1f) > native_visit_max=%d — clamping depth; "
        "result may be partial.",
        name, estimate_arg(estimate), static_cast<long long>(depth), avg, static_cast<long long>(_native_max));
    return Plan{Tier::SQLITE_CTE,
                "depth clamped: estimated " + estimate_text + " nodes exceeds " + std::to_string(_native_max), true};
  }

  if (exceeds(estimate, _nx_max)) {
    if (!interactive) {
      return Plan{Tier::OFFLINE_BATCH, name + ": subgraph too large (" + estimate_text + " est.), defer offline"};
    }
    logger().warning("graph planner: %s estimated %d nodes > nx_subgraph_max=%d — result will be truncated.", name,
                     estimate_arg(estimate), static_cast<long long>(_nx_max));
    Plan truncated{Tier::NETWORKX, "subgraph truncated to " + std::to_string(_nx_max) + " nodes", true};
    truncated.extra["subgraph_cap"] = _nx_max;
    return truncated;
  }
  Plan whole{Tier::NETWORKX};
  // At most _nx_max here, so the estimate fits a 64-bit integer.
  whole.extra["subgraph_cap"] = static_cast<std::int64_t>(estimate);
  return whole;
}

// ---------------------------------------------------------------------------------------------
// Digraph

Digraph::Index Digraph::add_node(const std::string& id, const GraphNode* record) {
  if (auto it = index_.find(id); it != index_.end()) {
    if (record) records_[static_cast<std::size_t>(it->second)] = record;
    return it->second;
  }
  const auto index = static_cast<Index>(ids_.size());
  index_.emplace(id, index);
  ids_.push_back(id);
  records_.push_back(record);
  out_.emplace_back();
  in_.emplace_back();
  return index;
}

std::uint64_t Digraph::edge_key(Index from, Index to) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 32) | static_cast<std::uint32_t>(to);
}

void Digraph::add_edge(const std::string& from_id, const std::string& to_id, const GraphEdge* record) {
  const Index from = add_node(from_id);
  const Index to = add_node(to_id);
  auto [it, inserted] = edges_.emplace(edge_key(from, to), record);
  if (!inserted) {
    it->second = record;
    return;
  }
  out_[static_cast<std::size_t>(from)].push_back(to);
  in_[static_cast<std::size_t>(to)].push_back(from);
  ++edge_count_;
}

void Digraph::reserve(std::size_t nodes, std::size_t edges) {
  ids_.reserve(nodes);
  records_.reserve(nodes);
  index_.reserve(nodes);
  out_.reserve(nodes);
  in_.reserve(nodes);
  edges_.reserve(edges);
}

std::optional<Digraph::Index> Digraph::index_of(const std::string& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const GraphEdge* Digraph::edge_record(Index from, Index to) const {
  auto it = edges_.find(edge_key(from, to));
  return it == edges_.end() ? nullptr : it->second;
}

Digraph _build_digraph(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
  Digraph g;
  g.reserve(nodes.size(), edges.size());
  for (const auto& n : nodes) g.add_node(n.id(), &n);
  for (const auto& e : edges) g.add_edge(e.from_id(), e.to_id(), &e);
  return g;
}

Scores _pagerank(const Digraph& G, double alpha, int max_iter, double tol) {
  return pagerank_of(G, alpha, max_iter, tol);
}

// ---------------------------------------------------------------------------------------------
// GraphNxEngine

std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> GraphNxEngine::_load_subgraph(const std::string& node_id,
                                                                                        int depth) const {
  auto [nodes, edges] = _store.subgraph(node_id, std::min(depth, 4));
  if (static_cast<std::int64_t>(nodes.size()) <= _subgraph_max) return {std::move(nodes), std::move(edges)};

  warn_truncated(node_id, nodes.size(), _subgraph_max);
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(std::max<std::int64_t>(_subgraph_max, 0)), nodes.end());
  std::unordered_set<std::string_view> kept;
  for (const auto& n : nodes) kept.insert(n.id());
  std::vector<GraphEdge> kept_edges;
  for (auto& e : edges) {
    if (kept.contains(e.from_id()) && kept.contains(e.to_id())) kept_edges.push_back(std::move(e));
  }
  return {std::move(nodes), std::move(kept_edges)};
}

std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> GraphNxEngine::_full_load() const {
  auto* sqlite = dynamic_cast<SqliteGraphStore*>(&_store);
  if (!sqlite) throw RuntimeError(kNeedsSqlite);
  GraphConnection& conn = sqlite->conn();
  std::vector<GraphNode> nodes = rows_to_nodes(conn.fetch_all("SELECT id, type, label, attrs FROM nodes"));
  std::vector<GraphEdge> edges;
  {
    const auto rows = conn.fetch_all("SELECT from_id, to_id, type, attrs FROM edges");
    edges.reserve(rows.size());
    for (const auto& row : rows) edges.push_back(row_to_edge(row));
  }
  return {std::move(nodes), std::move(edges)};
}

std::vector<GraphNode> GraphNxEngine::reachable(const std::string& node_id, int depth, bool forwards) const {
  if (auto load = resident_load(_store, _subgraph_max, node_id, depth)) {
    const MemoryGraph& g = *load->graph;
    auto seed = g.find(node_id);
    if (!seed || !load->with_edges) return {};
    return g.records(g.reachable_within(*seed, load->nodes, forwards), load->store->conn());
  }
  auto [nodes, edges] = _load_subgraph(node_id, depth);
  const Digraph g = _build_digraph(nodes, edges);
  auto seed = g.index_of(node_id);
  if (!seed) return {};
  return reached_records(nodes, g, *seed, bfs_distances(g, *seed, forwards));
}

std::vector<GraphNode> GraphNxEngine::ancestors(const std::string& node_id, int depth) const {
  return reachable(node_id, depth, false);
}

std::vector<GraphNode> GraphNxEngine::descendants(const std::string& node_id, int depth) const {
  return reachable(node_id, depth, true);
}

std::vector<std::vector<std::string>> GraphNxEngine::find_cycles(const std::string& node_id, int depth) const {
  if (auto load = resident_load(_store, _subgraph_max, node_id, depth)) return simple_cycles(digraph_of(*load));
  auto [nodes, edges] = _load_subgraph(node_id, depth);
  return simple_cycles(_build_digraph(nodes, edges));
}

std::vector<std::vector<std::string>> GraphNxEngine::local_components(const std::string& node_id, int depth) const {
  if (auto load = resident_load(_store, _subgraph_max, node_id, depth)) return weak_components(digraph_of(*load));
  auto [nodes, edges] = _load_subgraph(node_id, depth);
  return weak_components(_build_digraph(nodes, edges));
}

std::vector<Metadata> GraphNxEngine::local_centrality(const std::string& node_id, int depth, int top_k) const {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::optional<ResidentLoad> load = resident_load(_store, _subgraph_max, node_id, depth);
  if (!load) std::tie(nodes, edges) = _load_subgraph(node_id, depth);
  const Digraph g = load ? digraph_of(*load) : _build_digraph(nodes, edges);
  if (g.size() == 0) return {};
  Scores scores = _pagerank(g, 0.85);
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::size_t keep = std::min(scores.size(), static_cast<std::size_t>(std::max(top_k, 0)));
  // A resident load reads the records of the ranked nodes only.
  std::unordered_map<std::string, GraphNode> ranked;
  if (load) {
    std::vector<MemoryGraph::Index> wanted;
    for (std::size_t i = 0; i < keep; ++i) wanted.push_back(*load->graph->find(scores[i].first));
    for (auto& r : load->graph->records(wanted, load->store->conn())) ranked.emplace(r.id(), std::move(r));
  }
  std::vector<Metadata> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const auto& [id, score] = scores[i];
    const GraphNode* record = g.node_record(*g.index_of(id));
    if (load) {
      auto it = ranked.find(id);
      record = it == ranked.end() ? nullptr : &it->second;
    }
    out.push_back(map_of_distinct({{"id", id},
                                   {"type", record ? record->type() : std::string()},
                                   {"label", record ? record->label() : std::string()},
                                   {"score", round6(score)}}));
  }
  return out;
}

std::vector<std::vector<std::string>> GraphNxEngine::all_shortest_paths(const std::string& from_id,
                                                                        const std::string& to_id, int depth) const {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::optional<ResidentLoad> load = resident_load(_store, _subgraph_max, from_id, depth);
  if (!load) std::tie(nodes, edges) = _load_subgraph(from_id, depth);
  const Digraph g = load ? digraph_of(*load) : _build_digraph(nodes, edges);
  auto source = g.index_of(from_id);
  auto target = g.index_of(to_id);
  if (!source || !target) return {};
  return shortest_paths(g, *source, *target);
}

Scores GraphNxEngine::global_pagerank() const {
  const Metadata stats = _store.stats();
  const Value total = stats.contains("total_nodes") ? stats["total_nodes"] : Value(0);
  logger().info(std::string("global_pagerank: loading %d nodes into ") + GRAPH_LIBRARY_NAME, total);
  return pagerank_of(*whole_graph(), 0.85, 100, 1e-6);
}

// Union-find over the edge arrays instead of a search: the components, and their order (by
// first node in graph order, then largest first), are those of the search; within a component
// the ids come in graph order.
std::vector<std::vector<std::string>> GraphNxEngine::global_weakly_connected_components() const {
  const auto g = whole_graph();
  const std::size_t n = g->size();
  std::vector<Index> parent(n);
  std::vector<std::int64_t> size(n, 1);
  for (std::size_t v = 0; v < n; ++v) parent[v] = static_cast<Index>(v);
  auto find = [&](Index x) {
    while (parent[static_cast<std::size_t>(x)] != x) {
      auto& p = parent[static_cast<std::size_t>(x)];
      p = parent[static_cast<std::size_t>(p)];
      x = p;
    }
    return x;
  };
  for (std::size_t v = 0; v < n; ++v) {
    for (Index w : g->successors(static_cast<Index>(v))) {
      Index a = find(static_cast<Index>(v));
      Index b = find(w);
      if (a == b) continue;
      if (size[static_cast<std::size_t>(a)] < size[static_cast<std::size_t>(b)]) std::swap(a, b);
      parent[static_cast<std::size_t>(b)] = a;
      size[static_cast<std::size_t>(a)] += size[static_cast<std::size_t>(b)];
    }
  }
  std::vector<std::vector<std::string>> components;
  std::vector<Index> component_of(n, -1);
  for (std::size_t v = 0; v < n; ++v) {
    const auto root = static_cast<std::size_t>(find(static_cast<Index>(v)));
    if (component_of[root] < 0) {
      component_of[root] = static_cast<Index>(components.size());
      components.emplace_back().reserve(static_cast<std::size_t>(size[root]));
    }
    components[static_cast<std::size_t>(component_of[root])].push_back(g->id(static_cast<Index>(v)));
  }
  std::stable_sort(components.begin(), components.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return components;
}

std::shared_ptr<const MemoryGraph> GraphNxEngine::whole_graph() const {
  auto* sqlite = dynamic_cast<SqliteGraphStore*>(&_store);
  if (!sqlite) throw RuntimeError(kNeedsSqlite);
  return sqlite->memory_graph();
}

}  // namespace kesto::graph
