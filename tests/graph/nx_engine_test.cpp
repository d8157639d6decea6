#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "graph_test_util.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/graph/nx_engine.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "support/test_support.hpp"

namespace kesto::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Ids = std::vector<std::string>;

GraphNode node(const std::string& id, const std::string& type = "WorkItem", const std::string& label = "") {
  return GraphNode(id, type, label.empty() ? "Title of " + id : label, Metadata{{"state", "Active"}});
}

GraphEdge edge(const std::string& from, const std::string& to, const std::string& type = "depends_on") {
  return GraphEdge(from, to, type);
}

// A SQLite graph store in a fresh folder, filled with the given nodes and edges.
struct StoredGraph {
  kesto::testing::TempDir dir;
  SqliteGraphStore store{dir.path()};

  StoredGraph(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
    store.upsert_nodes(nodes);
    store.upsert_edges(edges);
  }
  StoredGraph(std::initializer_list<const char*> ids, const std::vector<GraphEdge>& edges) {
    std::vector<GraphNode> nodes;
    for (const char* id : ids) nodes.push_back(node(id));
    store.upsert_nodes(nodes);
    store.upsert_edges(edges);
  }

  // The ids of the subgraph the store hands out around `seed`, in its order.
  Ids loaded(const std::string& seed, int depth) { return testing::ids(store.subgraph(seed, depth).first); }
};

// The loaded order restricted to `wanted`: the order the engine must keep.
Ids in_loaded_order(const Ids& loaded, const std::set<std::string>& wanted) {
  Ids out;
  for (const auto& id : loaded) {
    if (wanted.contains(id)) out.push_back(id);
  }
  return out;
}

// A cycle written from its smallest id, so that cycles compare whatever node they start at.
Ids canonical_cycle(Ids cycle) {
  std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
  return cycle;
}

std::set<Ids> canonical_cycles(const std::vector<Ids>& cycles) {
  std::set<Ids> out;
  for (const auto& c : cycles) out.insert(canonical_cycle(c));
  return out;
}

std::set<std::set<std::string>> as_sets(const std::vector<Ids>& lists) {
  std::set<std::set<std::string>> out;
  for (const auto& l : lists) out.emplace(l.begin(), l.end());
  return out;
}

std::map<std::string, double> by_id(const Scores& scores) {
  return {scores.begin(), scores.end()};
}

// A store that is not the SQLite one: serves one fixed subgraph in a fixed order.
class ListedStore : public GraphStore {
 public:
  ListedStore(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges)
      : nodes_(std::move(nodes)), edges_(std::move(edges)) {}
  void upsert_nodes(const std::vector<GraphNode>&) override {}
  void upsert_edges(const std::vector<GraphEdge>&) override {}
  std::int64_t delete_nodes(const std::vector<std::string>& ids) override {
    return static_cast<std::int64_t>(ids.size());
  }
  std::vector<GraphNode> neighbors(const std::string&, const NeighborOptions&) override { return {}; }
  std::optional<std::vector<GraphEdge>> path(const std::string&, const std::string&, int) override {
    return std::nullopt;
  }
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string& node_id, int depth) override {
    depths.push_back(depth);
    for (const auto& n : nodes_) {
      if (n.id() == node_id) return {nodes_, edges_};
    }
    return {};
  }
  Metadata stats() override {
    ++stats_calls;
    return Metadata{{"total_nodes", static_cast<std::int64_t>(nodes_.size())},
                    {"total_edges", static_cast<std::int64_t>(edges_.size())}};
  }

  std::vector<int> depths;
  int stats_calls = 0;

 private:
  std::vector<GraphNode> nodes_;
  std::vector<GraphEdge> edges_;
};

// ---------------------------------------------------------------------------------------------
// Closures and paths

TEST(GraphNxEngineDiamond, AncestorsDescendantsAndBothShortestRoutes) {
  StoredGraph g({"US-1042", "BUG-2291", "ADR-007", "WI-3310"},
                {edge("US-1042", "BUG-2291"), edge("US-1042", "ADR-007"), edge("BUG-2291", "WI-3310"),
                 edge("ADR-007", "WI-3310")});
  GraphNxEngine engine(g.store);

  EXPECT_EQ(testing::ids(engine.descendants("US-1042")),
            in_loaded_order(g.loaded("US-1042", 4), {"BUG-2291", "ADR-007", "WI-3310"}));
  EXPECT_EQ(testing::ids(engine.ancestors("WI-3310")),
            in_loaded_order(g.loaded("WI-3310", 4), {"US-1042", "BUG-2291", "ADR-007"}));
  EXPECT_THAT(engine.ancestors("US-1042"), IsEmpty());
  EXPECT_THAT(engine.descendants("WI-3310"), IsEmpty());
  EXPECT_THAT(testing::ids(engine.descendants("BUG-2291")), ElementsAre("WI-3310"));
  // Records come back whole, as stored.
  const auto found = engine.descendants("ADR-007");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], node("WI-3310"));

  EXPECT_THAT(engine.all_shortest_paths("US-1042", "WI-3310"),
              UnorderedElementsAre(Ids{"US-1042", "BUG-2291", "WI-3310"}, Ids{"US-1042", "ADR-007", "WI-3310"}));
  EXPECT_THAT(engine.all_shortest_paths("US-1042", "BUG-2291"), ElementsAre(Ids{"US-1042", "BUG-2291"}));
  EXPECT_THAT(engine.all_shortest_paths("ADR-007", "ADR-007"), ElementsAre(Ids{"ADR-007"}));
  // Against the edges' direction there is no path.
  EXPECT_THAT(engine.all_shortest_paths("WI-3310", "US-1042"), IsEmpty());
  EXPECT_THAT(engine.all_shortest_paths("US-1042", "EPIC-9"), IsEmpty());
  EXPECT_THAT(engine.find_cycles("US-1042"), IsEmpty());
  EXPECT_THAT(engine.local_components("BUG-2291"), ElementsAre(::testing::SizeIs(4)));
}

TEST(GraphNxEngineDepth, DepthAboveFourActsAsFourAndZeroLoadsTheSeedAlone) {
  // A chain N-0 -> N-1 -> ... -> N-6.
  std::vector<GraphEdge> chain;
  for (int i = 0; i < 6; ++i) chain.push_back(edge("N-" + std::to_string(i), "N-" + std::to_string(i + 1)));
  StoredGraph g({"N-0", "N-1", "N-2", "N-3", "N-4", "N-5", "N-6"}, chain);
  GraphNxEngine engine(g.store);

  for (int depth : {4, 5, 100}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(as_sets({testing::ids(engine.descendants("N-0", depth))}), as_sets({{"N-1", "N-2", "N-3", "N-4"}}));
    EXPECT_EQ(as_sets({testing::ids(engine.ancestors("N-6", depth))}), as_sets({{"N-2", "N-3", "N-4", "N-5"}}));
    EXPECT_THAT(engine.all_shortest_paths("N-0", "N-4", depth), ElementsAre(Ids{"N-0", "N-1", "N-2", "N-3", "N-4"}));
    EXPECT_THAT(engine.all_shortest_paths("N-0", "N-5", depth), IsEmpty());
  }
  EXPECT_EQ(as_sets({testing::ids(engine.descendants("N-2", 1))}), as_sets({{"N-3"}}));

  for (int depth : {0, -3}) {
    SCOPED_TRACE(depth);
    EXPECT_THAT(engine.descendants("N-0", depth), IsEmpty());
    EXPECT_THAT(engine.ancestors("N-3", depth), IsEmpty());
    EXPECT_THAT(engine.local_components("N-3", depth), ElementsAre(Ids{"N-3"}));
    const auto ranked = engine.local_centrality("N-3", depth);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0]["id"], "N-3");
    EXPECT_EQ(ranked[0]["score"].get<double>(), 1.0);
    EXPECT_THAT(engine.all_shortest_paths("N-3", "N-3", depth), ElementsAre(Ids{"N-3"}));
    EXPECT_THAT(engine.all_shortest_paths("N-3", "N-4", depth), IsEmpty());
  }
}

TEST(GraphNxEngineDepth, AskTheStoreForAtMostFourHops) {
  ListedStore store({node("SPEC-1")}, {});
  GraphNxEngine engine(store);
  engine.ancestors("SPEC-1");
  engine.descendants("SPEC-1", 9);
  engine.find_cycles("SPEC-1");
  engine.local_components("SPEC-1", 2);
  engine.local_centrality("SPEC-1");
  engine.all_shortest_paths("SPEC-1", "SPEC-1");
  engine.descendants("SPEC-1", -1);
  EXPECT_EQ(store.depths, (std::vector<int>{4, 4, 3, 2, 3, 4, -1}));
}

TEST(GraphNxEngineSeeds, AnUnknownSeedGivesEmptyResults) {
  StoredGraph g({"US-1042", "BUG-2291"}, {edge("US-1042", "BUG-2291"), edge("BUG-2291", "US-1042")});
  GraphNxEngine engine(g.store);
  EXPECT_THAT(engine.ancestors("US-9999"), IsEmpty());
  EXPECT_THAT(engine.descendants("US-9999"), IsEmpty());
  EXPECT_THAT(engine.find_cycles("US-9999"), IsEmpty());
  EXPECT_THAT(engine.local_components("US-9999"), IsEmpty());
  EXPECT_THAT(engine.local_centrality("US-9999"), IsEmpty());
  EXPECT_THAT(engine.all_shortest_paths("US-9999", "US-1042"), IsEmpty());
  EXPECT_THAT(engine.all_shortest_paths("US-9999", "US-9999"), IsEmpty());
}

TEST(GraphNxEnginePaths, OnlyInsideTheSubgraphAroundTheSource) {
  // S reaches T over five hops, beyond the four loaded around S.
  std::vector<GraphEdge> edges;
  for (int i = 0; i < 5; ++i) edges.push_back(edge("P-" + std::to_string(i), "P-" + std::to_string(i + 1)));
  StoredGraph g({"P-0", "P-1", "P-2", "P-3", "P-4", "P-5"}, edges);
  GraphNxEngine engine(g.store);
  EXPECT_THAT(engine.all_shortest_paths("P-0", "P-5"), IsEmpty());
  EXPECT_THAT(engine.all_shortest_paths("P-1", "P-5"), ElementsAre(Ids{"P-1", "P-2", "P-3", "P-4", "P-5"}));
  EXPECT_THAT(engine.all_shortest_paths("P-0", "P-3", 2), IsEmpty());
}

TEST(GraphNxEnginePaths, EveryShortestRouteOfALayeredGraph) {
  // Two layers of three between S and T: nine shortest routes, and a longer detour that is not one.
  std::vector<GraphEdge> edges;
  for (const char* a : {"A-1", "A-2", "A-3"}) {
    edges.push_back(edge("S-1", a));
    for (const char* b : {"B-1", "B-2", "B-3"}) edges.push_back(edge(a, b));
  }
  for (const char* b : {"B-1", "B-2", "B-3"}) edges.push_back(edge(b, "T-1"));
  edges.push_back(edge("S-1", "D-1"));
  edges.push_back(edge("D-1", "D-2"));
  edges.push_back(edge("D-2", "D-3"));
  edges.push_back(edge("D-3", "T-1"));
  StoredGraph g({"S-1", "A-1", "A-2", "A-3", "B-1", "B-2", "B-3", "T-1", "D-1", "D-2", "D-3"}, edges);
  GraphNxEngine engine(g.store);
  const auto paths = engine.all_shortest_paths("S-1", "T-1");
  std::set<Ids> expected;
  for (const char* a : {"A-1", "A-2", "A-3"}) {
    for (const char* b : {"B-1", "B-2", "B-3"}) expected.insert(Ids{"S-1", a, b, "T-1"});
  }
  EXPECT_EQ(paths.size(), 9u);
  EXPECT_EQ(std::set<Ids>(paths.begin(), paths.end()), expected);
}

// ---------------------------------------------------------------------------------------------
// Cycles and components

TEST(GraphNxEngineCycles, ACycleOfThreeOnceInEdgeOrder) {
  StoredGraph g({"WI-1", "WI-2", "WI-3", "WI-4"},
                {edge("WI-1", "WI-2"), edge("WI-2", "WI-3"), edge("WI-3", "WI-1"), edge("WI-3", "WI-4")});
  GraphNxEngine engine(g.store);
  const auto cycles = engine.find_cycles("WI-4");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(canonical_cycle(cycles[0]), (Ids{"WI-1", "WI-2", "WI-3"}));
}

TEST(GraphNxEngineCycles, SelfLoopsAndOverlappingCycles) {
  // Two cycles through B (A-B, B-C-D), a self-loop on D, and the cycle A-B-C-D-A.
  StoredGraph g({"A", "B", "C", "D", "E"}, {edge("A", "B"), edge("B", "A"), edge("B", "C"), edge("C", "D"),
                                            edge("D", "B"), edge("D", "D"), edge("D", "A"), edge("D", "E")});
  GraphNxEngine engine(g.store);
  const auto cycles = engine.find_cycles("E");
  EXPECT_EQ(cycles.size(), 4u);
  EXPECT_EQ(canonical_cycles(cycles), (std::set<Ids>{{"A", "B"}, {"B", "C", "D"}, {"D"}, {"A", "B", "C", "D"}}));

  StoredGraph loop({"S", "T"}, {edge("S", "S"), edge("S", "T")});
  GraphNxEngine on_loop(loop.store);
  EXPECT_THAT(on_loop.find_cycles("S", 1), ElementsAre(Ids{"S"}));
  // No edge is loaded at depth 0, not even the self-loop.
  EXPECT_THAT(on_loop.find_cycles("S", 0), IsEmpty());
}

TEST(GraphNxEngineCycles, CompleteGraphHasEveryElementaryCycleOnce) {
  // On the complete digraph of four nodes: 6 two-cycles, 8 three-cycles, 6 four-cycles.
  const Ids names{"K-1", "K-2", "K-3", "K-4"};
  std::vector<GraphEdge> edges;
  for (const auto& a : names) {
    for (const auto& b : names) {
      if (a != b) edges.push_back(edge(a, b));
    }
  }
  StoredGraph g({"K-1", "K-2", "K-3", "K-4"}, edges);
  GraphNxEngine engine(g.store);
  const auto cycles = engine.find_cycles("K-1");
  EXPECT_EQ(cycles.size(), 20u);
  EXPECT_EQ(canonical_cycles(cycles).size(), 20u);
  for (const auto& c : cycles) {
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NE(c[i], c[(i + 1) % c.size()]);
  }
}

TEST(GraphNxEngineCycles, TypedEdgesOfOnePairCountOnce) {
  StoredGraph g({"ADR-007", "SPEC-12"}, {edge("ADR-007", "SPEC-12", "depends_on"),
                                         edge("ADR-007", "SPEC-12", "references"), edge("SPEC-12", "ADR-007")});
  GraphNxEngine engine(g.store);
  const auto cycles = engine.find_cycles("ADR-007");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(canonical_cycle(cycles[0]), (Ids{"ADR-007", "SPEC-12"}));
}

TEST(GraphNxEngineComponents, LargestFirstAndEqualSizesInGraphOrder) {
  ListedStore store(
      {node("M-1"), node("Q-1"), node("Q-2"), node("P-1"), node("P-2"), node("P-3"), node("R-1"), node("R-2")},
      {edge("P-1", "P-2"), edge("P-3", "P-2"), edge("Q-2", "Q-1"), edge("R-1", "R-2")});
  GraphNxEngine engine(store);
  const auto components = engine.local_components("M-1");
  ASSERT_EQ(components.size(), 4u);
  EXPECT_THAT(components[0], UnorderedElementsAre("P-1", "P-2", "P-3"));
  EXPECT_THAT(components[1], UnorderedElementsAre("Q-1", "Q-2"));
  EXPECT_THAT(components[2], UnorderedElementsAre("R-1", "R-2"));
  EXPECT_THAT(components[3], ElementsAre("M-1"));
}

// Random small graphs against plain exhaustive searches: every elementary cycle exactly once, and
// every shortest path.
TEST(GraphNxEngineCycles, RandomGraphsAgreeWithExhaustiveSearch) {
  std::mt19937 rng(2291);
  for (int round = 0; round < 60; ++round) {
    const int n = 3 + round % 5;
    std::vector<GraphNode> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(node("V-" + std::to_string(i)));
    std::vector<std::vector<bool>> adj(n, std::vector<bool>(n, false));
    std::vector<GraphEdge> edges;
    std::bernoulli_distribution present(0.2 + 0.1 * (round % 4));
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        if (present(rng)) {
          adj[a][b] = true;
          edges.push_back(edge(nodes[a].id(), nodes[b].id()));
        }
      }
    }
    std::shuffle(edges.begin(), edges.end(), rng);

    // Cycles from their lowest node through higher nodes only.
    std::set<Ids> expected_cycles;
    std::vector<int> path;
    std::vector<bool> on(n, false);
    std::function<void(int, int)> walk = [&](int start, int v) {
      for (int w = start; w < n; ++w) {
        if (!adj[v][w]) continue;
        if (w == start) {
          Ids cycle;
          for (int p : path) cycle.push_back(nodes[p].id());
          expected_cycles.insert(cycle);
        } else if (!on[w]) {
          on[w] = true;
          path.push_back(w);
          walk(start, w);
          path.pop_back();
          on[w] = false;
        }
      }
    };
    std::size_t expected_count = 0;
    for (int s = 0; s < n; ++s) {
      path.assign(1, s);
      on.assign(n, false);
      on[s] = true;
      const auto before = expected_cycles.size();
      walk(s, s);
      expected_count += expected_cycles.size() - before;
    }

    ListedStore store(nodes, edges);
    GraphNxEngine engine(store);
    const auto cycles = engine.find_cycles("V-0");
    SCOPED_TRACE(round);
    EXPECT_EQ(cycles.size(), expected_count);
    EXPECT_EQ(canonical_cycles(cycles), expected_cycles);
    for (const auto& c : cycles) {
      for (std::size_t i = 0; i < c.size(); ++i) {
        const int a = std::stoi(c[i].substr(2));
        const int b = std::stoi(c[(i + 1) % c.size()].substr(2));
        EXPECT_TRUE(adj[a][b]) << "cycle step " << c[i] << " -> " << c[(i + 1) % c.size()];
      }
    }

    // Shortest paths: all simple paths of the least length found.
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        std::vector<Ids> all;
        std::function<void(int, Ids&, std::vector<bool>&)> extend = [&](int v, Ids& trail, std::vector<bool>& used) {
          if (v == b) {
            all.push_back(trail);
            return;
          }
          for (int w = 0; w < n; ++w) {
            if (adj[v][w] && !used[w]) {
              used[w] = true;
              trail.push_back(nodes[w].id());
              extend(w, trail, used);
              trail.pop_back();
              used[w] = false;
            }
          }
        };
        Ids trail{nodes[a].id()};
        std::vector<bool> used(n, false);
        used[a] = true;
        extend(a, trail, used);
        std::set<Ids> shortest;
        std::size_t least = SIZE_MAX;
        for (const auto& p : all) least = std::min(least, p.size());
        for (const auto& p : all) {
          if (p.size() == least) shortest.insert(p);
        }
        const auto paths = engine.all_shortest_paths(nodes[a].id(), nodes[b].id());
        EXPECT_EQ(paths.size(), shortest.size()) << nodes[a].id() << " to " << nodes[b].id();
        EXPECT_EQ(std::set<Ids>(paths.begin(), paths.end()), shortest) << nodes[a].id() << " to " << nodes[b].id();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// PageRank

TEST(GraphNxEnginePageRank, InwardStarMatchesTheHandIteration) {
  const Ids leaves{"FILE-src/a.cpp", "FILE-src/b.cpp", "FILE-src/c.cpp", "FILE-src/d.cpp"};
  std::vector<GraphNode> nodes{node("SPEC-100", "Spec")};
  std::vector<GraphEdge> edges;
  for (const auto& l : leaves) {
    nodes.push_back(node(l, "File"));
    edges.push_back(edge(l, "SPEC-100", "implements"));
  }
  const Digraph g = _build_digraph(nodes, edges);
  const auto scores = by_id(_pagerank(g));

  // By symmetry every leaf has one value l and the centre c; the centre is the one dangling node.
  const double alpha = 0.85;
  const double n = 5;
  double l = 1 / n;
  double c = 1 / n;
  for (int i = 0; i < 100; ++i) {
    const double l2 = (1 - alpha) / n + alpha * c / n;
    const double c2 = (1 - alpha) / n + alpha * c / n + 4 * alpha * l;
    const double err = 4 * std::fabs(l2 - l) + std::fabs(c2 - c);
    l = l2;
    c = c2;
    if (err < n * 1e-6) break;
  }
  ASSERT_EQ(scores.size(), 5u);
  EXPECT_NEAR(scores.at("SPEC-100"), c, 1e-9);
  for (const auto& leaf : leaves) EXPECT_NEAR(scores.at(leaf), l, 1e-9);
  // The fixed point: l = 0.03 / 0.252, c = 4.4 l.
  EXPECT_NEAR(scores.at("SPEC-100"), 4.4 * 0.03 / 0.252, 1e-5);
  EXPECT_NEAR(scores.at(leaves[0]), 0.03 / 0.252, 1e-5);
}

TEST(GraphNxEnginePageRank, IterationBoundsAndSmallGraphs) {
  const std::vector<GraphNode> three{node("C-1"), node("C-2"), node("C-3")};
  const std::vector<GraphEdge> round{edge("C-1", "C-2"), edge("C-2", "C-3"), edge("C-3", "C-1")};
  const Digraph cycle = _build_digraph(three, round);
  for (const auto& [id, score] : _pagerank(cycle)) EXPECT_NEAR(score, 1.0 / 3, 1e-12) << id;

  // Without iterations the start values come back; on a chain they are far from the fixed point.
  const std::vector<GraphEdge> links{edge("C-1", "C-2"), edge("C-2", "C-3")};
  const Digraph chain = _build_digraph(three, links);
  const auto start = _pagerank(chain, 0.85, 0);
  ASSERT_EQ(start.size(), 3u);
  for (const auto& [id, score] : start) EXPECT_EQ(score, 1.0 / 3) << id;
  // One pass by hand: C-3 dangling, C-1 without predecessors.
  const auto one = by_id(_pagerank(chain, 0.85, 1));
  const double base = 0.15 / 3 + 0.85 * (1.0 / 3) / 3;
  EXPECT_NEAR(one.at("C-1"), base, 1e-15);
  EXPECT_NEAR(one.at("C-2"), base + 0.85 / 3, 1e-15);
  EXPECT_NEAR(one.at("C-3"), base + 0.85 / 3, 1e-15);

  const std::vector<GraphNode> no_nodes;
  const std::vector<GraphEdge> no_edges;
  EXPECT_THAT(_pagerank(_build_digraph(no_nodes, no_edges)), IsEmpty());

  // Scores are keyed in graph order: listed nodes, then bare endpoints in edge order.
  const std::vector<GraphNode> listed{node("Z-1")};
  const std::vector<GraphEdge> bare_edges{edge("Y-1", "Z-1"), edge("X-1", "W-1")};
  const Digraph bare = _build_digraph(listed, bare_edges);
  Ids order;
  for (const auto& [id, score] : _pagerank(bare)) order.push_back(id);
  EXPECT_EQ(order, (Ids{"Z-1", "Y-1", "X-1", "W-1"}));
  EXPECT_EQ(bare.node_record(0)->label(), "Title of Z-1");
  EXPECT_EQ(bare.node_record(1), nullptr);
}

TEST(GraphNxEnginePageRank, TypedEdgesOfOnePairCountOnceAndTheLastGivesTheAttributes) {
  const std::vector<GraphNode> nodes{node("A"), node("B"), node("C")};
  const std::vector<GraphEdge> doubled{edge("A", "B", "depends_on"), edge("A", "C"),
                                       GraphEdge("A", "B", "references", Metadata{{"weight", 3}})};
  const Digraph g = _build_digraph(nodes, doubled);
  EXPECT_EQ(g.out_degree(0), 2u);
  EXPECT_EQ(g.edge_count(), 2u);
  ASSERT_NE(g.edge_record(0, 1), nullptr);
  EXPECT_EQ(g.edge_record(0, 1)->type(), "references");
  const auto scores = by_id(_pagerank(g));
  const std::vector<GraphEdge> once{edge("A", "B"), edge("A", "C")};
  const auto single = by_id(_pagerank(_build_digraph(nodes, once)));
  for (const char* id : {"A", "B", "C"}) EXPECT_DOUBLE_EQ(scores.at(id), single.at(id)) << id;
  EXPECT_DOUBLE_EQ(scores.at("B"), scores.at("C"));
}

TEST(GraphNxEngineCentrality, RanksByScoreWithTiesInLoadedOrder) {
  ListedStore pair({node("A", "Spec", "Login spec"), node("B", "Bug", "Login fails")}, {edge("A", "B")});
  const auto ranked = GraphNxEngine(pair).local_centrality("A");
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0], (Metadata{{"id", "B"}, {"type", "Bug"}, {"label", "Login fails"}, {"score", 0.649123}}));
  EXPECT_EQ(ranked[1], (Metadata{{"id", "A"}, {"type", "Spec"}, {"label", "Login spec"}, {"score", 0.350877}}));
  Ids keys;
  for (auto it = ranked[0].begin(); it != ranked[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Ids{"id", "type", "label", "score"}));

  ListedStore star({node("H"), node("X"), node("Y")}, {edge("X", "H"), edge("Y", "H")});
  GraphNxEngine engine(star);
  auto scored = [](const std::vector<Metadata>& list) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& m : list) out.emplace_back(m["id"].get<std::string>(), m["score"].get<double>());
    return out;
  };
  EXPECT_EQ(scored(engine.local_centrality("H")),
            (std::vector<std::pair<std::string, double>>{{"H", 0.574469}, {"X", 0.212766}, {"Y", 0.212766}}));
  EXPECT_EQ(scored(engine.local_centrality("H", 3, 1)), (std::vector<std::pair<std::string, double>>{{"H", 0.574469}}));
  EXPECT_THAT(engine.local_centrality("H", 3, 0), IsEmpty());

  // An edge endpoint that is not a loaded node is ranked without type or label.
  ListedStore dangling({node("H")}, {edge("H", "GHOST-1")});
  const auto with_ghost = GraphNxEngine(dangling).local_centrality("H");
  ASSERT_EQ(with_ghost.size(), 2u);
  EXPECT_EQ(with_ghost[0]["id"], "GHOST-1");
  EXPECT_EQ(with_ghost[0]["type"], "");
  EXPECT_EQ(with_ghost[0]["label"], "");
}

TEST(GraphNxEngineCentrality, OnTheSqliteStore) {
  StoredGraph g({node("BUG-2291", "Bug", "Crash on sync \u2014 \u00e9t\u00e9 2026"), node("WI-3310")},
                {edge("WI-3310", "BUG-2291", "fixes"), edge("WI-3310", "BUG-2291", "references")});
  const auto ranked = GraphNxEngine(g.store).local_centrality("WI-3310");
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0], (Metadata{{"id", "BUG-2291"},
                                 {"type", "Bug"},
                                 {"label", "Crash on sync \u2014 \u00e9t\u00e9 2026"},
                                 {"score", 0.649123}}));
  EXPECT_EQ(ranked[1]["score"], 0.350877);
}

// ---------------------------------------------------------------------------------------------
// Caps

std::vector<GraphEdge> hub_edges(int leaves) {
  std::vector<GraphEdge> edges;
  for (int i = 0; i < leaves; ++i) edges.push_back(edge("HUB-1", "LEAF-" + std::to_string(i)));
  return edges;
}

std::vector<GraphNode> hub_nodes(int leaves) {
  std::vector<GraphNode> nodes{node("HUB-1")};
  for (int i = 0; i < leaves; ++i) nodes.push_back(node("LEAF-" + std::to_string(i)));
  return nodes;
}

TEST(GraphNxEngineCaps, ExactlyTheCapStaysWholeAndOneMoreDropsTheLastNode) {
  // A hub with five leaves, and a cycle among two leaves to see edges dropped with their node.
  auto edges = hub_edges(5);
  edges.push_back(edge("LEAF-3", "LEAF-4"));
  edges.push_back(edge("LEAF-4", "LEAF-3"));
  StoredGraph g(hub_nodes(5), edges);
  const Ids order = g.loaded("HUB-1", 2);
  ASSERT_EQ(order.size(), 6u);

  {
    GraphNxEngine engine(g.store, 6);
    LogCapture capture;
    auto [nodes, kept] = engine._load_subgraph("HUB-1", 2);
    EXPECT_EQ(testing::ids(nodes), order);
    EXPECT_EQ(kept.size(), 7u);
    EXPECT_EQ(engine.local_components("HUB-1").front().size(), 6u);
    EXPECT_THAT(capture.from("kesto.graph.nx_engine"), IsEmpty());
  }

  GraphNxEngine engine(g.store, 5);
  LogCapture capture;
  auto [nodes, kept] = engine._load_subgraph("HUB-1", 2);
  const auto records = capture.from("kesto.graph.nx_engine");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].message,
            "nx_engine: subgraph around HUB-1 has 6 nodes > subgraph_max=5 \u2014 truncating. Result may be partial.");
  const Ids kept_ids(order.begin(), order.end() - 1);
  EXPECT_EQ(testing::ids(nodes), kept_ids);
  const std::set<std::string> kept_set(kept_ids.begin(), kept_ids.end());
  for (const auto& e : kept) {
    EXPECT_TRUE(kept_set.contains(e.from_id()) && kept_set.contains(e.to_id())) << e.from_id() << "->" << e.to_id();
  }
  // Every stored edge among the kept nodes survives.
  std::size_t among = 0;
  for (const auto& e : edges) among += kept_set.contains(e.from_id()) && kept_set.contains(e.to_id());
  EXPECT_EQ(kept.size(), among);
  // Whether the 3-4 cycle survives depends on which node the store listed last.
  const bool cycle_kept = kept_set.contains("LEAF-3") && kept_set.contains("LEAF-4");
  EXPECT_EQ(engine.find_cycles("HUB-1").size(), cycle_kept ? 1u : 0u);
}

TEST(GraphNxEngineCaps, TheSeedHasNoPrecedence) {
  ListedStore store({node("AREA-payments"), node("WI-1"), node("WI-2")},
                    {edge("WI-1", "WI-2"), edge("WI-2", "WI-1"), edge("WI-2", "WI-2")});
  GraphNxEngine engine(store, 2);
  LogCapture capture;
  EXPECT_THAT(engine.descendants("WI-2"), IsEmpty());
  EXPECT_THAT(testing::ids(engine.descendants("AREA-payments")), IsEmpty());
  EXPECT_THAT(engine.all_shortest_paths("WI-2", "WI-2"), IsEmpty());
  EXPECT_EQ(capture.from("kesto.graph.nx_engine").size(), 3u);
}

TEST(GraphNxEngineCaps, ACapOfZeroEmptiesEveryOperation) {
  StoredGraph g(hub_nodes(3), hub_edges(3));
  GraphNxEngine engine(g.store, 0);
  LogCapture capture;
  EXPECT_THAT(engine.ancestors("LEAF-0"), IsEmpty());
  EXPECT_THAT(engine.descendants("HUB-1"), IsEmpty());
  EXPECT_THAT(engine.find_cycles("HUB-1"), IsEmpty());
  EXPECT_THAT(engine.local_components("HUB-1"), IsEmpty());
  EXPECT_THAT(engine.local_centrality("HUB-1"), IsEmpty());
  EXPECT_THAT(engine.all_shortest_paths("HUB-1", "HUB-1"), IsEmpty());
  const auto records = capture.from("kesto.graph.nx_engine");
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].message,
            "nx_engine: subgraph around LEAF-0 has 4 nodes > subgraph_max=0 \u2014 truncating. Result may be partial.");
  // A seed that is not stored loads nothing, so nothing is truncated.
  capture.clear();
  EXPECT_THAT(engine.descendants("HUB-404"), IsEmpty());
  EXPECT_THAT(capture.from("kesto.graph.nx_engine"), IsEmpty());
}

TEST(GraphNxEngineCaps, TheDefaultCapOnASubgraphBeyondIt) {
  constexpr int kLeaves = static_cast<int>(GRAPH_NX_SUBGRAPH_MAX);
  StoredGraph g(hub_nodes(kLeaves), hub_edges(kLeaves));
  GraphNxEngine engine(g.store);
  LogCapture capture;
  const auto found = engine.descendants("HUB-1", 1);
  const auto records = capture.from("kesto.graph.nx_engine");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "nx_engine: subgraph around HUB-1 has 20001 nodes > subgraph_max=20000 \u2014 "
            "truncating. Result may be partial.");
  // The hub keeps all leaves but the dropped one, unless it was the node dropped.
  const Ids order = g.loaded("HUB-1", 1);
  const bool hub_kept = order.back() != "HUB-1";
  Ids expected;
  for (std::size_t i = 0; hub_kept && i + 1 < order.size(); ++i) {
    if (order[i] != "HUB-1") expected.push_back(order[i]);
  }
  EXPECT_EQ(expected.size(), hub_kept ? static_cast<std::size_t>(kLeaves - 1) : 0u);
  EXPECT_EQ(testing::ids(found), expected);
}

// ---------------------------------------------------------------------------------------------
// Whole graph

// Independent references for a generated graph: union-find components and a plain PageRank over
// the deduplicated edge list.
struct Generated {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;

  explicit Generated(int n, int m, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < n; ++i) nodes.push_back(node("WI-" + std::to_string(1000 + i)));
    // Random edges only within blocks of 50, so there are several components, some isolated.
    std::uniform_int_distribution<int> block(0, n / 50 - 2);
    std::uniform_int_distribution<int> offset(0, 49);
    for (int i = 0; i < m; ++i) {
      const int b = block(rng) * 50;
      edges.push_back(edge(nodes[static_cast<std::size_t>(b + offset(rng))].id(),
                           nodes[static_cast<std::size_t>(b + offset(rng))].id(), i % 3 ? "depends_on" : "blocks"));
    }
  }

  std::set<std::set<std::string>> components() const {
    std::map<std::string, std::string> parent;
    for (const auto& n : nodes) parent[n.id()] = n.id();
    std::function<std::string(const std::string&)> find = [&](const std::string& x) {
      return parent[x] == x ? x : parent[x] = find(parent[x]);
    };
    for (const auto& e : edges) parent[find(e.from_id())] = find(e.to_id());
    std::map<std::string, std::set<std::string>> groups;
    for (const auto& n : nodes) groups[find(n.id())].insert(n.id());
    std::set<std::set<std::string>> out;
    for (auto& [root, members] : groups) out.insert(members);
    return out;
  }

  std::map<std::string, double> pagerank() const {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& e : edges) pairs.emplace(e.from_id(), e.to_id());
    std::map<std::string, int> out_degree;
    for (const auto& [from, to] : pairs) ++out_degree[from];
    const double n = static_cast<double>(nodes.size());
    std::map<std::string, double> pr;
    for (const auto& v : nodes) pr[v.id()] = 1 / n;
    for (int i = 0; i < 100; ++i) {
      double dangling = 0;
      for (const auto& [id, value] : pr) dangling += out_degree.contains(id) ? 0 : value;
      std::map<std::string, double> next;
      for (const auto& [id, value] : pr) next[id] = 0.15 / n + 0.85 * dangling / n;
      for (const auto& [from, to] : pairs) next[to] += 0.85 * pr[from] / out_degree[from];
      double err = 0;
      for (const auto& [id, value] : pr) err += std::fabs(next[id] - value);
      pr = next;
      if (err < n * 1e-6) break;
    }
    return pr;
  }
};

TEST(GraphNxEngineGlobal, ComponentsAndPageRankOfAGeneratedGraph) {
  const Generated gen(1500, 1200, 2026);
  StoredGraph g(gen.nodes, gen.edges);
  GraphNxEngine engine(g.store);

  const auto components = engine.global_weakly_connected_components();
  EXPECT_EQ(as_sets(components), gen.components());
  EXPECT_TRUE(std::is_sorted(components.begin(), components.end(),
                             [](const Ids& a, const Ids& b) { return a.size() > b.size(); }));
  EXPECT_EQ(components.back().size(), 1u);  // the last block has no edges at all

  LogCapture capture;
  const auto scores = engine.global_pagerank();
  const auto records = capture.from("kesto.graph.nx_engine");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::info);
  EXPECT_EQ(records[0].message, "global_pagerank: loading 1500 nodes into kesto graph engine");

  const auto expected = gen.pagerank();
  ASSERT_EQ(scores.size(), expected.size());
  double sum = 0;
  for (const auto& [id, score] : scores) {
    EXPECT_NEAR(score, expected.at(id), 1e-12) << id;
    sum += score;
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);

  // The whole load holds every stored row, in row order.
  auto [nodes, edges] = engine._full_load();
  EXPECT_EQ(nodes.size(), gen.nodes.size());
  EXPECT_EQ(nodes.front(), gen.nodes.front());
  std::set<std::tuple<std::string, std::string, std::string>> distinct;
  for (const auto& e : gen.edges) distinct.emplace(e.from_id(), e.to_id(), e.type());
  EXPECT_EQ(edges.size(), distinct.size());
}

TEST(GraphNxEngineGlobal, AnEmptyDatabase) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  GraphNxEngine engine(store);
  LogCapture capture;
  EXPECT_THAT(engine.global_pagerank(), IsEmpty());
  EXPECT_THAT(engine.global_weakly_connected_components(), IsEmpty());
  const auto records = capture.from("kesto.graph.nx_engine");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "global_pagerank: loading 0 nodes into kesto graph engine");
}

TEST(GraphNxEngineGlobal, AReadOnlyStoreOnAnotherThread) {
  const Generated gen(200, 150, 7);
  StoredGraph g(gen.nodes, gen.edges);
  SqliteGraphStore reader(g.dir.path(), true);
  std::vector<Ids> components;
  std::thread worker([&] {
    SqliteGraphStore::ThreadScope scope(reader);
    components = GraphNxEngine(reader).global_weakly_connected_components();
  });
  worker.join();
  EXPECT_EQ(as_sets(components), gen.components());
}

TEST(GraphNxEngineGlobal, OtherStoresAreRefused) {
  ListedStore store({node("A"), node("B"), node("C")}, {edge("A", "B")});
  GraphNxEngine engine(store);
  const std::string refusal = "global_pagerank / global_components require SqliteGraphStore backend";

  LogCapture capture;
  try {
    engine.global_pagerank();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  EXPECT_EQ(store.stats_calls, 1);
  const auto records = capture.from("kesto.graph.nx_engine");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "global_pagerank: loading 3 nodes into kesto graph engine");

  capture.clear();
  try {
    engine.global_weakly_connected_components();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  EXPECT_EQ(store.stats_calls, 1);
  EXPECT_THAT(capture.from("kesto.graph.nx_engine"), IsEmpty());
  // The local operations work on any store.
  EXPECT_THAT(testing::ids(engine.descendants("A")), ElementsAre("B"));
}

}  // namespace
}  // namespace kesto::graph
