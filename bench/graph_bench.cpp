// Traversal speed of the SQLite graph store over a generated graph of 100,000 nodes and
// 500,000 edges: neighbours at depth 3, shortest paths, subgraphs and statistics. Neighbours and
// paths each run beside their peer, the same breadth-first search over plain compressed
// adjacency arrays (CSR) of the same edges with the same seeds, so the ratio of the two is the
// store's overhead. The graph is built once, in a temporary directory that is removed at exit;
// its build time and the times of the store's first use (answered from the tables), of its
// resident graph's build, of the first records asked for (all node records read and kept) and
// of the first path found (all edge attrs read and kept) are printed to stderr, and come before
// any measurement. BM_FirstPathOnAStoreJustOpened measures the first call of a store before its
// resident graph exists.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

using kesto::bench::Csr;
using kesto::bench::graph_node_id;
using kesto::bench::kGraphEdges;
using kesto::bench::kGraphNodes;

struct BenchGraph {
  kesto::bench::ScratchDir dir{"kesto-graph-bench"};
  std::unique_ptr<SqliteGraphStore> store;
  // Out-neighbours of each node, kept to pick connected pairs for the path benchmark.
  std::vector<std::vector<int>> out;
  // The end of a random forward walk of at most `hops` steps from `from`.
  int walk_forwards(int from, int hops, std::mt19937& rng) const {
    int to = from;
    for (int i = 0; i < hops; ++i) {
      if (out[to].empty()) break;
      to = out[to][std::uniform_int_distribution<std::size_t>(0, out[to].size() - 1)(rng)];
    }
    return to;
  }

  // The peer's arrays: every drawn edge, forwards and backwards.
  std::unique_ptr<Csr> forwards;
  std::unique_ptr<Csr> backwards;

  BenchGraph() {
    store = std::make_unique<SqliteGraphStore>(dir.path());
    out.resize(kGraphNodes);

    auto started = std::chrono::steady_clock::now();
    kesto::bench::fill_generated_graph(*store, kGraphNodes, kGraphEdges,
                                       [this](int from, int to) { out[from].push_back(to); });

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "graph of %d nodes and %d edges built in %.1f s\n", kGraphNodes, kGraphEdges, seconds);

    std::vector<std::pair<int, int>> pairs;
    for (int from = 0; from < kGraphNodes; ++from) {
      for (int to : out[static_cast<std::size_t>(from)]) pairs.emplace_back(from, to);
    }
    forwards = std::make_unique<Csr>(kGraphNodes, pairs, false);
    backwards = std::make_unique<Csr>(kGraphNodes, pairs, true);
    kesto::bench::warm_up(*store);
  }
};

BenchGraph& graph() {
  static BenchGraph g;
  return g;
}

// Visit marks whose reset costs nothing: a node is marked when its stamp is the current walk's.
struct Marks {
  std::vector<std::uint32_t> stamp = std::vector<std::uint32_t>(kGraphNodes, 0);
  std::vector<std::int32_t> hops = std::vector<std::int32_t>(kGraphNodes, 0);
  std::uint32_t walk = 0;
  bool mark(int v) {
    if (stamp[static_cast<std::size_t>(v)] == walk) return false;
    stamp[static_cast<std::size_t>(v)] = walk;
    return true;
  }
};

// The peer of neighbours: the nodes within `depth` hops of `seed`, following the arrays given.
std::size_t csr_reach(const std::vector<const Csr*>& adjacency, int seed, int depth, Marks& marks,
                      std::vector<int>& order) {
  ++marks.walk;
  order.assign(1, seed);
  marks.mark(seed);
  std::size_t begin = 0;
  for (int d = 0; d < depth; ++d) {
    const std::size_t end = order.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const Csr* adj : adjacency) {
        adj->for_each(order[i], [&](int w) {
          if (marks.mark(w)) order.push_back(w);
        });
      }
    }
    begin = end;
  }
  return order.size() - 1;
}

// The peer of path: breadth-first over edges taken either way, within `limit` hops, ending when
// the target is first reached; gives the hop count, or -1.
int csr_path(const Csr& forwards, const Csr& backwards, int from, int to, int limit, Marks& marks,
             std::vector<int>& queue) {
  if (from == to) return 0;
  ++marks.walk;
  queue.assign(1, from);
  marks.mark(from);
  marks.hops[static_cast<std::size_t>(from)] = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const int v = queue[head];
    const int d = marks.hops[static_cast<std::size_t>(v)];
    if (d >= limit) continue;
    bool found = false;
    auto step = [&](int w) {
      if (found || !marks.mark(w)) return;
      marks.hops[static_cast<std::size_t>(w)] = d + 1;
      if (w == to) found = true;
      queue.push_back(w);
    };
    forwards.for_each(v, step);
    backwards.for_each(v, step);
    if (found) return d + 1;
  }
  return -1;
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

void BM_NeighborsDepth3Peer(benchmark::State& state, const char* direction) {
  auto& g = graph();
  const std::vector<const Csr*> adjacency = std::string(direction) == "out"
                                                ? std::vector<const Csr*>{g.forwards.get()}
                                                : std::vector<const Csr*>{g.forwards.get(), g.backwards.get()};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  Marks marks;
  std::vector<int> order;
  std::size_t found = 0;
  for (auto _ : state) {
    found += csr_reach(adjacency, pick(rng), 3, marks, order);
    benchmark::DoNotOptimize(order);
  }
  state.counters["nodes_per_call"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
}
BENCHMARK_CAPTURE(BM_NeighborsDepth3Peer, out, "out")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NeighborsDepth3Peer, both, "both")->Unit(benchmark::kMillisecond);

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
    // Drawn one after the other, so the peer searches the same pairs.
    const int from = pick(rng);
    const int to = pick(rng);
    auto edges = g.store->path(graph_node_id(from), graph_node_id(to), 3);
    hits += edges ? 1 : 0;
    benchmark::DoNotOptimize(edges);
  }
  state.counters["found_ratio"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
}
BENCHMARK(BM_PathRandomPairs)->Unit(benchmark::kMillisecond);

void BM_PathRandomPairsPeer(benchmark::State& state) {
  auto& g = graph();
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  Marks marks;
  std::vector<int> queue;
  std::size_t hits = 0;
  for (auto _ : state) {
    const int from = pick(rng);
    const int to = pick(rng);
    hits += csr_path(*g.forwards, *g.backwards, from, to, 3, marks, queue) >= 0 ? 1 : 0;
    benchmark::DoNotOptimize(queue);
  }
  state.counters["found_ratio"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
}
BENCHMARK(BM_PathRandomPairsPeer)->Unit(benchmark::kMillisecond);

// Pairs joined by a forward walk of `hops` steps, searched with that depth limit.
void BM_PathConnectedPairs(benchmark::State& state) {
  auto& g = graph();
  const int hops = static_cast<int>(state.range(0));
  std::mt19937 rng(10);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  std::size_t length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int from = pick(rng);
    const int to = g.walk_forwards(from, hops, rng);
    state.ResumeTiming();
    auto edges = g.store->path(graph_node_id(from), graph_node_id(to), hops);
    length += edges ? edges->size() : 0;
    benchmark::DoNotOptimize(edges);
  }
  state.counters["hops_per_path"] = benchmark::Counter(static_cast<double>(length) / state.iterations());
}
BENCHMARK(BM_PathConnectedPairs)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_PathConnectedPairsPeer(benchmark::State& state) {
  auto& g = graph();
  const int hops = static_cast<int>(state.range(0));
  std::mt19937 rng(10);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  Marks marks;
  std::vector<int> queue;
  std::size_t length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int from = pick(rng);
    const int to = g.walk_forwards(from, hops, rng);
    state.ResumeTiming();
    length += static_cast<std::size_t>(std::max(csr_path(*g.forwards, *g.backwards, from, to, hops, marks, queue), 0));
    benchmark::DoNotOptimize(queue);
  }
  state.counters["hops_per_path"] = benchmark::Counter(static_cast<double>(length) / state.iterations());
}
BENCHMARK(BM_PathConnectedPairsPeer)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

// The first call a user makes: a path between nodes two hops apart on a store just opened
// (a server just started, or one whose graph another process has just written), before its
// resident graph exists. The call answers from the tables while the graph is built in the
// background; that build, which the store's end waits for, is not timed. Beside it, the same
// search warm (BM_PathConnectedPairs/2) and the peer's (BM_PathConnectedPairsPeer/2).
void BM_FirstPathOnAStoreJustOpened(benchmark::State& state) {
  auto& g = graph();
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> pick(0, kGraphNodes - 1);
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int from = pick(rng);
    const int to = g.walk_forwards(from, 2, rng);
    auto opened = std::make_unique<SqliteGraphStore>(g.dir.path(), true);
    state.ResumeTiming();
    auto edges = opened->path(graph_node_id(from), graph_node_id(to), 2);
    state.PauseTiming();
    found += edges ? 1 : 0;
    opened.reset();
    state.ResumeTiming();
  }
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
}
BENCHMARK(BM_FirstPathOnAStoreJustOpened)->Iterations(5)->Unit(benchmark::kMillisecond);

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

// The planner's input, answered from the resident graph's counts.
void BM_Stats(benchmark::State& state) {
  auto& g = graph();
  for (auto _ : state) {
    auto stats = g.store->stats();
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
