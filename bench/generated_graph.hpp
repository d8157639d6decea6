// The graph benchmarks' generated graph: nodes "N-0".."N-<n-1>" of four types with two
// attributes, and edges of five types between nodes drawn at random from a fixed seed, so every
// benchmark sees the same graph. Written to the store in batches of 50,000. Csr holds the same
// edges as plain compressed adjacency arrays, the peer each store operation is measured beside.

#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/protocols.hpp"
#include "kesto/graph/sqlite_store.hpp"

namespace kesto::bench {

// The size every graph benchmark runs at.
inline constexpr int kGraphNodes = 100'000;
inline constexpr int kGraphEdges = 500'000;

inline std::string graph_node_id(int i) {
  return "N-" + std::to_string(i);
}

// Fills the store; `on_edge` sees each edge's endpoints as they are drawn (duplicates included).
inline void fill_generated_graph(GraphStore& store, int node_count, int edge_count,
                                 const std::function<void(int, int)>& on_edge = {}) {
  constexpr std::size_t kBatch = 50'000;
  const char* node_types[] = {"WorkItem", "Spec", "Bug", "File"};
  const char* edge_types[] = {"references", "depends_on", "touches", "parent_of", "blocks"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, node_count - 1);

  std::vector<GraphNode> nodes;
  for (int i = 0; i < node_count; ++i) {
    nodes.emplace_back(graph_node_id(i), node_types[i % 4], "node " + std::to_string(i),
                       Metadata{{"state", "Active"}, {"priority", i % 5}});
    if (nodes.size() == kBatch) {
      store.upsert_nodes(nodes);
      nodes.clear();
    }
  }
  if (!nodes.empty()) store.upsert_nodes(nodes);

  std::vector<GraphEdge> edges;
  for (int i = 0; i < edge_count; ++i) {
    int from = pick(rng);
    int to = pick(rng);
    if (on_edge) on_edge(from, to);
    edges.emplace_back(graph_node_id(from), graph_node_id(to), edge_types[i % 5]);
    if (edges.size() == kBatch) {
      store.upsert_edges(edges);
      edges.clear();
    }
  }
  if (!edges.empty()) store.upsert_edges(edges);
}

// The store's first use (answered from the tables while its resident graph is built in the
// background), the wait for that graph, its first records asked for (which reads and keeps
// every node record) and its first path found (which reads and keeps every edge's attrs), each
// timed to stderr, so no measurement pays for them.
inline void warm_up(graph::SqliteGraphStore& store) {
  auto timed = [](const char* what, const std::function<void()>& run) {
    const auto started = std::chrono::steady_clock::now();
    run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%s in %.3f s\n", what, seconds);
  };
  timed("first use of the store (answered from the tables)", [&] { store.stats(); });
  timed("resident graph built (in the background)", [&] { store.memory_graph(); });
  std::vector<GraphNode> first;
  timed("first records asked for (all node records kept)", [&] { first = store.neighbors(graph_node_id(0)); });
  if (!first.empty()) {
    timed("first path found (all edge attrs kept)", [&] { store.path(graph_node_id(0), first.front().id()); });
  }
}

// Compressed adjacency arrays: for node v, its entries are [offsets[v], offsets[v + 1]).
struct Csr {
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> targets;

  Csr(int n, const std::vector<std::pair<int, int>>& pairs, bool reversed) : offsets(n + 1, 0) {
    for (const auto& [from, to] : pairs) ++offsets[(reversed ? to : from) + 1];
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    targets.resize(pairs.size());
    std::vector<std::int32_t> fill(offsets.begin(), offsets.end() - 1);
    for (const auto& [from, to] : pairs) targets[fill[reversed ? to : from]++] = reversed ? from : to;
  }

  template <class Visit>
  void for_each(std::int32_t v, Visit visit) const {
    const auto i = static_cast<std::size_t>(v);
    for (auto e = offsets[i]; e < offsets[i + 1]; ++e) visit(targets[static_cast<std::size_t>(e)]);
  }
};

}  // namespace kesto::bench
