// Traversal speed of the SQLite graph store over a generated graph of 100,000 nodes and
// 500,000 edges: neighbours at depth 3, shortest paths and subgraphs. The graph is built once,
// in a temporary directory that is removed at exit; its build time is printed to stderr.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "generated_graph.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "scratch_dir.hpp"

namespace {

using kesto::GraphEdge;
using kesto::GraphNode;
using kesto::NeighborOptions;
using kesto::graph::SqliteGraphStore;

using kesto::bench::graph_node_id;
using kesto::bench::kGraphEdges;
using kesto::bench::kGraphNodes;

struct BenchGraph {
  kesto::bench::ScratchDir dir{"kesto-graph-bench"};
  std::unique_ptr<SqliteGraphStore> store;
  // Out-neighbours of each node, kept to pick connected pairs for the path benchmark.
  std::vector<std::vector<int>> out;

  BenchGraph() {
    store = std::make_unique<SqliteGraphStore>(dir.path());
    out.resize(kGraphNodes);

    auto started = std::chrono::steady_clock::now();
    kesto::bench::fill_generated_graph(*store, kGraphNodes, kGraphEdges,
                                       [this](int from, int to) { out[from].push_back(to); });

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "graph of %d nodes and %d edges built in %.1f s\n", kGraphNodes, kGraphEdges, seconds);
  }
};

BenchGraph& graph() {
  static BenchGraph g;
  return g;
}

void BM_NeighborsDepth3(benchmark::State& state, const char* direction) {
  auto& g = graph();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  std::size_t found = 0;
  for (auto _ : state) {
    auto nodes = g.store->neighbors(graph_node_id(pick(rng)), NeighborOptions{std::nullopt, direction, 3});
    found += nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes_per_call"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
}
BENCHMARK_CAPTURE(BM_NeighborsDepth3, out, "out")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NeighborsDepth3, both, "both")->Unit(benchmark::kMillisecond);

void BM_NeighborsDepth3Typed(benchmark::State& state) {
  auto& g = graph();
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  for (auto _ : state) {
    auto nodes = g.store->neighbors(graph_node_id(pick(rng)), NeighborOptions{"references", "both", 3});
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_NeighborsDepth3Typed)->Unit(benchmark::kMillisecond);

// Random pairs, default depth limit of 3: most pairs of this sparse graph are further apart,
// so this measures the search that ends without a path.
void BM_PathRandomPairs(benchmark::State& state) {
  auto& g = graph();
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto edges = g.store->path(graph_node_id(pick(rng)), graph_node_id(pick(rng)), 3);
    hits += edges ? 1 : 0;
    benchmark::DoNotOptimize(edges);
  }
  state.counters["found_ratio"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
}
BENCHMARK(BM_PathRandomPairs)->Unit(benchmark::kMillisecond);

// Pairs joined by a forward walk of `hops` steps, searched with that depth limit.
void BM_PathConnectedPairs(benchmark::State& state) {
  auto& g = graph();
  const int hops = static_cast<int>(state.range(0));
  std::mt19937 rng(10);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  std::size_t length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int from = pick(rng);
    int to = from;
    for (int i = 0; i < hops; ++i) {
      if (g.out[to].empty()) break;
      to = g.out[to][std::uniform_int_distribution<std::size_t>(0, g.out[to].size() - 1)(rng)];
    }
    state.ResumeTiming();
    auto edges = g.store->path(graph_node_id(from), graph_node_id(to), hops);
    length += edges ? edges->size() : 0;
    benchmark::DoNotOptimize(edges);
  }
  state.counters["hops_per_path"] = benchmark::Counter(static_cast<double>(length) / state.iterations());
}
BENCHMARK(BM_PathConnectedPairs)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_SubgraphDepth2(benchmark::State& state) {
  auto& g = graph();
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  for (auto _ : state) {
    auto sub = g.store->subgraph(graph_node_id(pick(rng)), 2);
    benchmark::DoNotOptimize(sub);
  }
}
BENCHMARK(BM_SubgraphDepth2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
