// The graph analysis engine over a generated graph of 100,000 nodes and 500,000 edges in a
// SQLite graph store: whole-graph PageRank and weakly connected components, and bounded
// descendants queries. Each is paired with its peer, the same computation over plain in-memory
// adjacency arrays (CSR) of the same graph, with no store and no ids (for the components both a
// breadth-first search and union-find); the ratio of the two is the cost of the store's resident
// graph and of producing the engine's results. The split benchmarks show where the time of the
// former whole load went (reading every row, building the id-keyed graph, PageRank on it) and
// what the store's first use costs (building its resident graph from the database); the first
// use and the first records asked for come before any measurement.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "generated_graph.hpp"
#include "kesto/graph/memory_graph.hpp"
#include "kesto/graph/nx_engine.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "scratch_dir.hpp"

namespace {

using kesto::GraphEdge;
using kesto::GraphNode;
using kesto::graph::GraphNxEngine;
using kesto::graph::SqliteGraphStore;

using kesto::bench::Csr;
using kesto::bench::graph_node_id;
using kesto::bench::kGraphEdges;
using kesto::bench::kGraphNodes;

struct BenchGraph {
  kesto::bench::ScratchDir dir{"kesto-graph-engine-bench"};
  std::unique_ptr<SqliteGraphStore> store;
  std::unique_ptr<Csr> out;
  std::unique_ptr<Csr> in;
  // The distinct ordered pairs, for union-find.
  std::vector<std::pair<std::int32_t, std::int32_t>> edges;

  BenchGraph() {
    store = std::make_unique<SqliteGraphStore>(dir.path());
    auto started = std::chrono::steady_clock::now();
    // The engine's graph is simple: the lower bound gets the same distinct ordered pairs.
    std::vector<std::pair<int, int>> pairs;
    kesto::bench::fill_generated_graph(*store, kGraphNodes, kGraphEdges,
                                       [&pairs](int from, int to) { pairs.emplace_back(from, to); });
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    out = std::make_unique<Csr>(kGraphNodes, pairs, false);
    in = std::make_unique<Csr>(kGraphNodes, pairs, true);

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "graph of %d nodes and %d edges (%zu distinct pairs) built in %.1f s\n", kGraphNodes,
                 kGraphEdges, pairs.size(), seconds);
    for (const auto& [from, to] : pairs) edges.emplace_back(from, to);
    kesto::bench::warm_up(*store);
  }
};

BenchGraph& graph() {
  static BenchGraph g;
  return g;
}

// The engine's power iteration, step for step, over the arrays.
std::vector<double> csr_pagerank(const Csr& out, const Csr& in, double alpha = 0.85, int max_iter = 100,
                                 double tol = 1e-6) {
  const std::size_t n = out.offsets.size() - 1;
  const double N = static_cast<double>(n);
  std::vector<double> pr(n, 1.0 / N);
  std::vector<double> prev(n);
  std::vector<double> degree(n);
  for (std::size_t v = 0; v < n; ++v) degree[v] = out.offsets[v + 1] - out.offsets[v];
  for (int it = 0; it < max_iter; ++it) {
    prev.swap(pr);
    double dangling = 0;
    for (std::size_t v = 0; v < n; ++v) dangling += degree[v] == 0 ? prev[v] : 0.0;
    const double base = (1.0 - alpha) / N + alpha * dangling / N;
    double err = 0;
    for (std::size_t v = 0; v < n; ++v) {
      double rank = base;
      for (auto i = in.offsets[v]; i < in.offsets[v + 1]; ++i) {
        const auto p = static_cast<std::size_t>(in.targets[static_cast<std::size_t>(i)]);
        rank += alpha * prev[p] / degree[p];
      }
      pr[v] = rank;
      err += std::fabs(rank - prev[v]);
    }
    if (err < N * tol) break;
  }
  return pr;
}

std::vector<std::int32_t> csr_components(const Csr& out, const Csr& in) {
  const std::size_t n = out.offsets.size() - 1;
  std::vector<std::int32_t> component(n, -1);
  std::vector<std::int32_t> todo;
  std::int32_t count = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (component[s] >= 0) continue;
    component[s] = count;
    todo.assign(1, static_cast<std::int32_t>(s));
    while (!todo.empty()) {
      const auto v = static_cast<std::size_t>(todo.back());
      todo.pop_back();
      for (const Csr* adj : {&out, &in}) {
        for (auto i = adj->offsets[v]; i < adj->offsets[v + 1]; ++i) {
          const auto w = adj->targets[static_cast<std::size_t>(i)];
          if (component[static_cast<std::size_t>(w)] < 0) {
            component[static_cast<std::size_t>(w)] = count;
            todo.push_back(w);
          }
        }
      }
    }
    ++count;
  }
  return component;
}

// Union-find with path halving and union by size; gives each node's root.
std::vector<std::int32_t> union_find_components(const std::vector<std::pair<std::int32_t, std::int32_t>>& edges) {
  std::vector<std::int32_t> parent(kGraphNodes);
  std::vector<std::int32_t> size(kGraphNodes, 1);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::int32_t x) {
    while (parent[static_cast<std::size_t>(x)] != x) {
      parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
      x = parent[static_cast<std::size_t>(x)];
    }
    return x;
  };
  for (const auto& [from, to] : edges) {
    auto a = find(from);
    auto b = find(to);
    if (a == b) continue;
    if (size[static_cast<std::size_t>(a)] < size[static_cast<std::size_t>(b)]) std::swap(a, b);
    parent[static_cast<std::size_t>(b)] = a;
    size[static_cast<std::size_t>(a)] += size[static_cast<std::size_t>(b)];
  }
  for (std::int32_t v = 0; v < kGraphNodes; ++v) parent[static_cast<std::size_t>(v)] = find(v);
  return parent;
}

// The descendants of `seed` inside the ball of `depth` hops either way, as the engine defines them.
std::size_t csr_descendants(const Csr& out, const Csr& in, int seed, int depth, std::vector<int>& hops,
                            std::vector<char>& reached) {
  std::vector<int> ball{seed};
  hops[static_cast<std::size_t>(seed)] = 0;
  for (std::size_t head = 0; head < ball.size(); ++head) {
    const int v = ball[head];
    if (hops[static_cast<std::size_t>(v)] == depth) continue;
    for (const Csr* adj : {&out, &in}) {
      for (auto i = adj->offsets[static_cast<std::size_t>(v)]; i < adj->offsets[static_cast<std::size_t>(v) + 1]; ++i) {
        const int w = adj->targets[static_cast<std::size_t>(i)];
        if (hops[static_cast<std::size_t>(w)] < 0) {
          hops[static_cast<std::size_t>(w)] = hops[static_cast<std::size_t>(v)] + 1;
          ball.push_back(w);
        }
      }
    }
  }
  std::vector<int> todo{seed};
  std::size_t found = 0;
  reached[static_cast<std::size_t>(seed)] = 1;
  while (!todo.empty()) {
    const int v = todo.back();
    todo.pop_back();
    for (auto i = out.offsets[static_cast<std::size_t>(v)]; i < out.offsets[static_cast<std::size_t>(v) + 1]; ++i) {
      const int w = out.targets[static_cast<std::size_t>(i)];
      if (hops[static_cast<std::size_t>(w)] >= 0 && !reached[static_cast<std::size_t>(w)]) {
        reached[static_cast<std::size_t>(w)] = 1;
        ++found;
        todo.push_back(w);
      }
    }
  }
  for (int v : ball) {
    hops[static_cast<std::size_t>(v)] = -1;
    reached[static_cast<std::size_t>(v)] = 0;
  }
  return found;
}

void BM_GlobalPageRank(benchmark::State& state) {
  GraphNxEngine engine(*graph().store);
  for (auto _ : state) {
    auto scores = engine.global_pagerank();
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_GlobalPageRank)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PageRankLowerBound(benchmark::State& state) {
  auto& g = graph();
  for (auto _ : state) {
    auto scores = csr_pagerank(*g.out, *g.in);
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_PageRankLowerBound)->Unit(benchmark::kMillisecond);

void BM_GlobalComponents(benchmark::State& state) {
  GraphNxEngine engine(*graph().store);
  std::size_t count = 0;
  for (auto _ : state) {
    auto components = engine.global_weakly_connected_components();
    count = components.size();
    benchmark::DoNotOptimize(components);
  }
  state.counters["components"] = static_cast<double>(count);
}
BENCHMARK(BM_GlobalComponents)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ComponentsLowerBound(benchmark::State& state) {
  auto& g = graph();
  for (auto _ : state) {
    auto components = csr_components(*g.out, *g.in);
    benchmark::DoNotOptimize(components);
  }
}
BENCHMARK(BM_ComponentsLowerBound)->Unit(benchmark::kMillisecond);

void BM_ComponentsUnionFind(benchmark::State& state) {
  auto& g = graph();
  for (auto _ : state) {
    auto roots = union_find_components(g.edges);
    benchmark::DoNotOptimize(roots);
  }
}
BENCHMARK(BM_ComponentsUnionFind)->Unit(benchmark::kMillisecond);

// The store's first use: a fresh store over the same file builds its resident graph.
void BM_ResidentGraphFirstUse(benchmark::State& state) {
  auto& g = graph();
  for (auto _ : state) {
    SqliteGraphStore fresh(g.dir.path(), true);
    auto resident = fresh.memory_graph();
    benchmark::DoNotOptimize(resident);
  }
}
BENCHMARK(BM_ResidentGraphFirstUse)->Unit(benchmark::kMillisecond)->Iterations(3);

// Where the whole-graph time goes: reading every row, and PageRank on a graph already built.
void BM_WholeLoadOnly(benchmark::State& state) {
  GraphNxEngine engine(*graph().store);
  for (auto _ : state) {
    auto loaded = engine._full_load();
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_WholeLoadOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildGraphOnly(benchmark::State& state) {
  GraphNxEngine engine(*graph().store);
  auto [nodes, edges] = engine._full_load();
  for (auto _ : state) {
    auto built = kesto::graph::_build_digraph(nodes, edges);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildGraphOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PageRankOnBuiltGraph(benchmark::State& state) {
  GraphNxEngine engine(*graph().store);
  auto [nodes, edges] = engine._full_load();
  const auto built = kesto::graph::_build_digraph(nodes, edges);
  for (auto _ : state) {
    auto scores = kesto::graph::_pagerank(built);
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_PageRankOnBuiltGraph)->Unit(benchmark::kMillisecond);

void BM_Descendants(benchmark::State& state) {
  GraphNxEngine engine(*graph().store);
  const int depth = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  std::size_t found = 0;
  for (auto _ : state) {
    auto nodes = engine.descendants(graph_node_id(pick(rng)), depth);
    found += nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["found_per_call"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
}
BENCHMARK(BM_Descendants)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_DescendantsLowerBound(benchmark::State& state) {
  auto& g = graph();
  const int depth = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  std::vector<int> hops(kGraphNodes, -1);
  std::vector<char> reached(kGraphNodes, 0);
  std::size_t found = 0;
  for (auto _ : state) {
    found += csr_descendants(*g.out, *g.in, pick(rng), depth, hops, reached);
  }
  state.counters["found_per_call"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
}
BENCHMARK(BM_DescendantsLowerBound)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
