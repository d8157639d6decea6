#include "kesto/graph/memory_graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "graph_test_util.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/graph/nx_engine.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "support/test_support.hpp"

namespace kesto::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ids = std::vector<std::string>;

const char* const kNodeTypes[] = {"WorkItem", "Spec", "Bug", "File", ""};
const char* const kEdgeTypes[] = {"references", "depends_on", "touches", "parent_of", "blocks", ""};

// A generated project graph with what real stores hold besides plain edges: several edge types
// between one pair, both directions of a pair, self-loops, an empty type, ids whose text order
// differs from their row order, row gaps left by deleted nodes, and edges rewritten in place.
struct GeneratedStore {
  kesto::testing::TempDir dir;
  SqliteGraphStore store{dir.path()};
  std::vector<std::string> ids;

  GeneratedStore(int n, int m, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<GraphNode> nodes;
    for (int i = 0; i < n; ++i) {
      // Some ids sort before their predecessors: "WI-10" < "WI-9".
      ids.push_back((i % 7 == 0 ? "SPEC-" : "WI-") + std::to_string((i * 7919) % (n * 3)));
      nodes.emplace_back(ids.back(), kNodeTypes[i % 5], "Überblick " + std::to_string(i),
                         Metadata{{"state", i % 2 ? "Active" : "Closed"}, {"priority", i % 4}});
    }
    store.upsert_nodes(nodes);
    std::uniform_int_distribution<int> pick(0, n - 1);
    std::vector<GraphEdge> edges;
    for (int i = 0; i < m; ++i) {
      const int from = pick(rng);
      const int to = i % 97 == 0 ? from : pick(rng);
      edges.emplace_back(ids[static_cast<std::size_t>(from)], ids[static_cast<std::size_t>(to)], kEdgeTypes[i % 6],
                         Metadata{{"weight", i % 10}});
      if (i % 13 == 0) edges.emplace_back(edges.back().to_id(), edges.back().from_id(), kEdgeTypes[(i + 1) % 6]);
      if (i % 17 == 0) edges.emplace_back(edges.back().from_id(), edges.back().to_id(), kEdgeTypes[(i + 2) % 6]);
    }
    store.upsert_edges(edges);
    // Gaps in the rows, and rows rewritten in place.
    store.delete_nodes({ids[3], ids[40], ids[static_cast<std::size_t>(n - 1)]});
    store.upsert_edges({edges[5], edges[11]});
    store.upsert_nodes({GraphNode(ids[8], "Bug", "rewritten", Metadata{{"state", "Resolved"}})});
  }
};

// The neighbourhood statement the store's traversal is defined by.
std::string neighbourhood_sql(const NeighborOptions& options, const char* selection) {
  const std::string predicate = options.edge_type ? " AND e.type = :etype" : "";
  const std::string forward =
      "SELECT e.to_id, t.d + 1 FROM traverse t JOIN edges e ON e.from_id = t.id WHERE t.d < :depth" + predicate;
  const std::string backward =
      "SELECT e.from_id, t.d + 1 FROM traverse t JOIN edges e ON e.to_id = t.id WHERE t.d < :depth" + predicate;
  std::string sql = "WITH RECURSIVE traverse(id, d) AS ( VALUES(:seed, 0) UNION ";
  if (options.direction == "out") {
    sql += forward;
  } else if (options.direction == "in") {
    sql += backward;
  } else {
    sql += forward + " UNION " + backward;
  }
  return sql + " ) SELECT DISTINCT " + selection + " FROM traverse t JOIN nodes n ON n.id = t.id WHERE t.id != :seed";
}

std::vector<Row> run_neighbourhood(SqliteGraphStore& store, const std::string& seed, const NeighborOptions& options,
                                   const char* selection) {
  // The statement's parameters are named; ?NNN numbering keeps them positional for fetch_all.
  std::string sql = neighbourhood_sql(options, selection);
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) {
      sql.replace(at, from.size(), to);
    }
  };
  replace_all(":seed", "?1");
  replace_all(":depth", "?2");
  replace_all(":etype", "?3");
  std::vector<Value> params{seed, std::min(std::max(options.depth, 1), 5)};
  if (options.edge_type) params.emplace_back(*options.edge_type);
  return store.conn().fetch_all(sql, params);
}

// The shortest path as the breadth-first search over one-hop statements finds it.
std::optional<std::vector<GraphEdge>> path_by_statements(SqliteGraphStore& store, const std::string& from,
                                                         const std::string& to, int max_depth) {
  if (from == to) return std::vector<GraphEdge>{};
  const int limit = std::min(std::max(max_depth, 1), 6);
  std::unordered_map<std::string, std::string> parents{{from, ""}};
  std::unordered_map<std::string, int> depth_of{{from, 0}};
  std::deque<std::string> queue{from};
  bool found = false;
  while (!queue.empty() && !found) {
    const std::string cur = queue.front();
    queue.pop_front();
    if (depth_of[cur] >= limit) continue;
    for (const auto& row : run_neighbourhood(store, cur, NeighborOptions{}, "n.id")) {
      const std::string id = row[0].get<std::string>();
      if (parents.count(id)) continue;
      parents[id] = cur;
      depth_of[id] = depth_of[cur] + 1;
      if (id == to) {
        found = true;
        break;
      }
      queue.push_back(id);
    }
  }
  if (!found) return std::nullopt;
  Ids chain{to};
  while (chain.back() != from) chain.push_back(parents.at(chain.back()));
  std::reverse(chain.begin(), chain.end());
  std::vector<GraphEdge> edges;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const auto rows = store.conn().fetch_all(
        "SELECT from_id, to_id, type, attrs FROM edges WHERE (from_id = ? AND to_id = ?) OR (from_id = ? AND to_id = "
        "?) "
        "LIMIT 1",
        {chain[i], chain[i + 1], chain[i + 1], chain[i]});
    if (!rows.empty()) edges.push_back(row_to_edge(rows[0]));
  }
  if (edges.empty()) return std::nullopt;
  return edges;
}

// A store that hands the engine the SQLite store's own subgraph statements, so the engine works
// as it does over any store that is not the SQLite one.
class StatementStore : public GraphStore {
 public:
  explicit StatementStore(SqliteGraphStore& inner) : inner_(inner) {}
  void upsert_nodes(const std::vector<GraphNode>&) override {}
  void upsert_edges(const std::vector<GraphEdge>&) override {}
  std::int64_t delete_nodes(const std::vector<std::string>&) override { return 0; }
  std::vector<GraphNode> neighbors(const std::string&, const NeighborOptions&) override { return {}; }
  std::optional<std::vector<GraphEdge>> path(const std::string&, const std::string&, int) override {
    return std::nullopt;
  }
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string& node_id, int depth) override {
    return inner_.subgraph(node_id, depth);
  }
  Metadata stats() override { return inner_.stats(); }

 private:
  SqliteGraphStore& inner_;
};

// Weakly connected components of a built graph: breadth-first from each node in graph order,
// successors before predecessors, largest first with ties in order found.
std::vector<Ids> components_of(const Digraph& g) {
  std::vector<Ids> out;
  std::vector<bool> seen(g.size(), false);
  for (std::size_t s = 0; s < g.size(); ++s) {
    if (seen[s]) continue;
    Ids component;
    std::deque<Digraph::Index> todo{static_cast<Digraph::Index>(s)};
    seen[s] = true;
    while (!todo.empty()) {
      const auto v = todo.front();
      todo.pop_front();
      component.push_back(g.id(v));
      for (const auto* next : {&g.successors(v), &g.predecessors(v)}) {
        for (auto w : *next) {
          if (!seen[static_cast<std::size_t>(w)]) {
            seen[static_cast<std::size_t>(w)] = true;
            todo.push_back(w);
          }
        }
      }
    }
    out.push_back(std::move(component));
  }
  std::stable_sort(out.begin(), out.end(), [](const Ids& a, const Ids& b) { return a.size() > b.size(); });
  return out;
}

class MemoryGraphAgreement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    generated_ = new GeneratedStore(1500, 6000, 2027);
    // Built before the first call, so that every call here answers from the resident graph.
    generated_->store.memory_graph();
  }
  static void TearDownTestSuite() {
    delete generated_;
    generated_ = nullptr;
  }

  // Seeds: stored ids, a deleted one, one never stored.
  static Ids seeds(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, generated_->ids.size() - 1);
    Ids out{generated_->ids[3], "WI-404404"};
    while (static_cast<int>(out.size()) < count) out.push_back(generated_->ids[pick(rng)]);
    return out;
  }

  static GeneratedStore* generated_;
};

GeneratedStore* MemoryGraphAgreement::generated_ = nullptr;

TEST_F(MemoryGraphAgreement, NeighborsListWhatTheTraversalStatementListsInItsOrder) {
  SqliteGraphStore& store = generated_->store;
  struct Case {
    std::optional<std::string> type;
    const char* direction;
    int depth;
  };
  const Case cases[] = {
      {std::nullopt, "both", 1}, {std::nullopt, "both", 2},   {std::nullopt, "out", 3},  {std::nullopt, "in", 3},
      {std::nullopt, "OUT", 2},  {"references", "both", 3},   {"depends_on", "out", 4},  {"blocks", "in", 5},
      {"", "both", 2},           {"no_such_type", "both", 2}, {std::nullopt, "both", 0}, {std::nullopt, "out", 9},
  };
  for (const auto& c : cases) {
    for (const auto& seed : seeds(25, 11)) {
      const NeighborOptions options{c.type, c.direction, c.depth};
      const auto expected = rows_to_nodes(run_neighbourhood(store, seed, options, "n.id, n.type, n.label, n.attrs"));
      const auto got = store.neighbors(seed, options);
      ASSERT_EQ(testing::ids(got), testing::ids(expected))
          << seed << " " << c.type.value_or("(any)") << " " << c.direction << " " << c.depth;
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(MemoryGraphAgreement, PathsAreThoseTheOneHopSearchFinds) {
  SqliteGraphStore& store = generated_->store;
  const Ids from = seeds(60, 12);
  const Ids to = seeds(60, 13);
  int found = 0;
  for (int depth : {1, 2, 3, 4}) {
    for (std::size_t i = 0; i < from.size(); ++i) {
      const auto expected = path_by_statements(store, from[i], to[i], depth);
      const auto got = store.path(from[i], to[i], depth);
      ASSERT_EQ(got.has_value(), expected.has_value()) << from[i] << " -> " << to[i] << " within " << depth;
      if (!got) continue;
      ++found;
      EXPECT_EQ(testing::view(*got), testing::view(*expected));
      EXPECT_EQ(*got, *expected);
    }
  }
  EXPECT_GT(found, 20);  // the case list reaches real paths, not only misses
  EXPECT_THAT(store.path("WI-404404", "WI-404404"), ::testing::Optional(IsEmpty()));
}

TEST_F(MemoryGraphAgreement, StatsAreTheGroupedCounts) {
  SqliteGraphStore& store = generated_->store;
  Metadata expected = empty_metadata();
  std::int64_t totals[2] = {0, 0};
  Metadata by_type[2] = {empty_metadata(), empty_metadata()};
  const char* tables[] = {"nodes", "edges"};
  for (int t = 0; t < 2; ++t) {
    for (const auto& row :
         store.conn().fetch_all(std::string("SELECT type, COUNT(*) FROM ") + tables[t] + " GROUP BY type")) {
      std::string type = row[0].is_string() ? row[0].get<std::string>() : "";
      if (type.empty()) type = "<null>";
      by_type[t][type] =
          (by_type[t].contains(type) ? by_type[t][type].get<std::int64_t>() : 0) + row[1].get<std::int64_t>();
      totals[t] += row[1].get<std::int64_t>();
    }
  }
  const Metadata stats = store.stats();
  EXPECT_EQ(stats.dump(), Metadata({{"db_path", store.db_path().string()},
                                    {"read_only", false},
                                    {"nodes_by_type", by_type[0]},
                                    {"edges_by_type", by_type[1]},
                                    {"total_nodes", totals[0]},
                                    {"total_edges", totals[1]}})
                              .dump());
  EXPECT_TRUE(by_type[1].contains("<null>"));
}

// A store's first calls come before its resident graph is built and are answered from the
// tables: the same results, in the same order, as the built graph gives.
TEST_F(MemoryGraphAgreement, CallsBeforeTheGraphIsBuiltAnswerAsTheBuiltGraph) {
  SqliteGraphStore& built = generated_->store;
  auto cold = [] { return std::make_unique<SqliteGraphStore>(generated_->dir.path(), true); };
  const NeighborOptions options[] = {{std::nullopt, "both", 2},
                                     {std::nullopt, "out", 3},
                                     {"references", "in", 2},
                                     {"", "both", 1},
                                     {"no_such_type", "both", 2}};
  for (const auto& option : options) {
    for (const auto& seed : seeds(6, 21)) {
      EXPECT_EQ(cold()->neighbors(seed, option), built.neighbors(seed, option))
          << seed << " " << option.edge_type.value_or("(any)") << " " << option.direction << " " << option.depth;
    }
  }
  const Ids from = seeds(25, 22);
  const Ids to = seeds(25, 23);
  for (int depth : {1, 3}) {
    for (std::size_t i = 0; i < from.size(); ++i) {
      EXPECT_EQ(cold()->path(from[i], to[i], depth), built.path(from[i], to[i], depth))
          << from[i] << " -> " << to[i] << " within " << depth;
    }
  }
  Metadata expected = built.stats();
  expected["read_only"] = true;
  EXPECT_EQ(cold()->stats().dump(), expected.dump());
}

TEST_F(MemoryGraphAgreement, LocalAnalysesMatchTheSubgraphStatements) {
  SqliteGraphStore& store = generated_->store;
  StatementStore statements(store);
  for (std::int64_t cap : {GRAPH_NX_SUBGRAPH_MAX, std::int64_t{40}}) {
    const GraphNxEngine resident(store, cap);
    const GraphNxEngine reference(statements, cap);
    for (const auto& seed : seeds(20, 14)) {
      for (int depth : {0, 1, 2, 3}) {
        LogCapture capture;
        EXPECT_EQ(resident.descendants(seed, depth), reference.descendants(seed, depth)) << seed << " " << depth;
        EXPECT_EQ(resident.ancestors(seed, depth), reference.ancestors(seed, depth)) << seed << " " << depth;
        EXPECT_EQ(resident.local_components(seed, depth), reference.local_components(seed, depth)) << seed;
        EXPECT_EQ(Value(resident.local_centrality(seed, depth, 7)), Value(reference.local_centrality(seed, depth, 7)));
        if (depth <= 1) {
          EXPECT_EQ(resident.find_cycles(seed, depth), reference.find_cycles(seed, depth)) << seed;
        }
        for (const auto& target : seeds(4, 15)) {
          EXPECT_EQ(resident.all_shortest_paths(seed, target, depth),
                    reference.all_shortest_paths(seed, target, depth));
        }
        // Both engines log the same truncations, one per load.
        const auto lines = capture.from("kesto.graph.nx_engine");
        ASSERT_EQ(lines.size() % 2, 0u);
        for (std::size_t i = 0; i < lines.size() / 2; ++i) EXPECT_EQ(lines[2 * i].message, lines[2 * i + 1].message);
      }
    }
  }
}

TEST_F(MemoryGraphAgreement, WholeGraphResultsAreThoseOfTheFullLoad) {
  SqliteGraphStore& store = generated_->store;
  const GraphNxEngine engine(store);
  auto [nodes, edges] = engine._full_load();
  const Digraph built = _build_digraph(nodes, edges);
  const Scores expected = _pagerank(built, 0.85);
  const Scores got = engine.global_pagerank();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first);
    EXPECT_EQ(got[i].second, expected[i].second) << got[i].first;  // the same sums in the same order
  }
  // The same components in the same order; within one, the ids in graph order.
  const auto components = engine.global_weakly_connected_components();
  const auto expected_components = components_of(built);
  ASSERT_EQ(components.size(), expected_components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    EXPECT_EQ(std::set<std::string>(components[i].begin(), components[i].end()),
              std::set<std::string>(expected_components[i].begin(), expected_components[i].end()));
    std::vector<std::size_t> positions;
    for (const auto& id : components[i]) positions.push_back(static_cast<std::size_t>(*built.index_of(id)));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  }
}

// --- Staying current --------------------------------------------------------------------------

GraphNode spec(const std::string& id) {
  return GraphNode(id, "Spec", "Title of " + id, Metadata{{"state", "Active"}});
}

TEST(MemoryGraphFreshness, TheStoresOwnWritesShowOnTheNextRead) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  store.upsert_nodes({spec("SPEC-1"), spec("SPEC-2")});
  store.upsert_edges({GraphEdge("SPEC-1", "SPEC-2", "references")});
  EXPECT_EQ(testing::ids(store.neighbors("SPEC-1")), Ids{"SPEC-2"});
  const auto before = store.memory_graph();

  store.upsert_nodes({spec("SPEC-3"), GraphNode("SPEC-2", "Spec", "renamed")});
  store.upsert_edges({GraphEdge("SPEC-3", "SPEC-1", "depends_on")});
  EXPECT_EQ(testing::view(store.neighbors("SPEC-1")),
            (std::vector<testing::NodeView>{{"SPEC-2", "Spec", "renamed"}, {"SPEC-3", "Spec", "Title of SPEC-3"}}));
  EXPECT_EQ(store.stats()["total_edges"], 2);
  ASSERT_TRUE(store.path("SPEC-3", "SPEC-2").has_value());

  store.delete_nodes({"SPEC-1"});
  EXPECT_THAT(store.neighbors("SPEC-3"), IsEmpty());
  EXPECT_EQ(store.path("SPEC-3", "SPEC-2"), std::nullopt);
  EXPECT_EQ(store.stats()["total_nodes"], 2);

  store.upsert_declared("spec", {DeclaredNode{spec("SPEC-4"), false}},
                        {DeclaredEdge{GraphEdge("SPEC-4", "SPEC-3", "references"), {"SPEC-4"}}});
  EXPECT_EQ(testing::ids(store.neighbors("SPEC-3")), Ids{"SPEC-4"});
  store.prune_documents("spec", {"SPEC-4"});
  EXPECT_THAT(store.neighbors("SPEC-3"), IsEmpty());

  // A graph handed out earlier keeps its own state.
  ASSERT_TRUE(before->find("SPEC-1").has_value());
  EXPECT_EQ(before->out(*before->find("SPEC-1")).size(), 1u);
}

TEST(MemoryGraphFreshness, AnotherConnectionsCommitsShowInAReadOnlyStore) {
  kesto::testing::TempDir dir;
  SqliteGraphStore writer(dir.path());
  writer.upsert_nodes({spec("SPEC-1"), spec("SPEC-2")});
  SqliteGraphStore reader(dir.path(), true);
  EXPECT_EQ(reader.stats()["total_nodes"], 2);
  EXPECT_THAT(reader.neighbors("SPEC-1"), IsEmpty());

  writer.upsert_edges({GraphEdge("SPEC-1", "SPEC-2", "references")});
  EXPECT_EQ(testing::ids(reader.neighbors("SPEC-1")), Ids{"SPEC-2"});
  EXPECT_EQ(reader.stats()["edges_by_type"], Metadata({{"references", 1}}));
  EXPECT_EQ(GraphNxEngine(reader).descendants("SPEC-1").size(), 1u);

  // A write outside the store's own statements, as another program's, counts too.
  writer.conn().fetch_all("UPDATE nodes SET label = 'edited' WHERE id = 'SPEC-2'");
  EXPECT_EQ(testing::view(reader.neighbors("SPEC-1")), (std::vector<testing::NodeView>{{"SPEC-2", "Spec", "edited"}}));
}

TEST(MemoryGraphFreshness, ADatabaseMadeAnewAtThePathIsReadAnew) {
  kesto::testing::TempDir dir;
  SqliteGraphStore reader(dir.path(), true);
  {
    SqliteGraphStore writer(dir.path());
    writer.upsert_nodes({spec("SPEC-1")});
  }
  EXPECT_EQ(reader.stats()["total_nodes"], 1);
  reader.close();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(reader.db_path().string() + suffix);
  {
    SqliteGraphStore writer(dir.path());
    writer.upsert_nodes({spec("SPEC-2"), spec("SPEC-3")});
    writer.upsert_edges({GraphEdge("SPEC-2", "SPEC-3", "references")});
  }
  EXPECT_EQ(reader.stats()["total_nodes"], 2);
  EXPECT_EQ(testing::ids(reader.neighbors("SPEC-2")), Ids{"SPEC-3"});
}

// warm_up() builds the graph in the background, and the graph it built is the one handed out;
// another connection's commit makes it stale, the next call answers from the tables and starts
// the next build.
TEST(MemoryGraphFreshness, WarmUpBuildsInTheBackgroundAndACommitStartsTheNextBuild) {
  kesto::testing::TempDir dir;
  SqliteGraphStore writer(dir.path());
  writer.upsert_nodes({spec("SPEC-1"), spec("SPEC-2")});
  writer.upsert_edges({GraphEdge("SPEC-1", "SPEC-2", "references")});
  SqliteGraphStore reader(dir.path(), true);
  reader.warm_up();
  const auto first = reader.memory_graph();
  ASSERT_TRUE(first);
  EXPECT_EQ(reader.ready_graph(), first);
  EXPECT_EQ(testing::ids(reader.neighbors("SPEC-1")), Ids{"SPEC-2"});

  writer.upsert_nodes({spec("SPEC-3")});
  writer.upsert_edges({GraphEdge("SPEC-3", "SPEC-1", "depends_on")});
  EXPECT_EQ(testing::ids(reader.neighbors("SPEC-1")), (Ids{"SPEC-2", "SPEC-3"}));
  EXPECT_EQ(reader.stats()["total_edges"], 2);
  const auto second = reader.memory_graph();
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->find("SPEC-3").has_value());
  EXPECT_FALSE(first->find("SPEC-3").has_value());
}

// A file that is no database: warm_up() reports nothing, and the calls fail as they would.
TEST(MemoryGraphFreshness, WarmUpOverAFileThatIsNoDatabaseLeavesTheErrorToTheCalls) {
  kesto::testing::TempDir dir;
  kesto::testing::write_file(dir.path() / GRAPH_DB_FILE, std::string(8192, 'x'));
  SqliteGraphStore reader(dir.path(), true);
  EXPECT_NO_THROW(reader.warm_up());
  EXPECT_THROW(reader.neighbors("SPEC-1"), GraphDbError);
  EXPECT_THROW(reader.memory_graph(), GraphDbError);
}

TEST(MemoryGraphFreshness, ReadersOnManyThreadsBesideAWriter) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  store.upsert_nodes({spec("SPEC-0")});
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      SqliteGraphStore::ThreadScope scope(store);
      while (!done) {
        // Every write adds one node and its edge to SPEC-0 together, so counts always agree.
        const auto found = store.neighbors("SPEC-0").size();
        const auto stats = store.stats();
        if (stats["total_nodes"].get<std::int64_t>() != stats["total_edges"].get<std::int64_t>() + 1) ++bad;
        if (found > static_cast<std::size_t>(stats["total_nodes"].get<std::int64_t>())) ++bad;
        // Once SPEC-1 is written, its edge is the whole path, with the attrs it was written with.
        const auto path = store.path("SPEC-0", "SPEC-1");
        if (path && (path->size() != 1 || !(*path)[0].attrs().empty())) ++bad;
      }
    });
  }
  for (int i = 1; i <= 40; ++i) {
    const std::string id = "SPEC-" + std::to_string(i);
    store.upsert_declared("spec", {DeclaredNode{spec(id), false}},
                          {DeclaredEdge{GraphEdge(id, "SPEC-0", "references"), {id}}});
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(store.neighbors("SPEC-0").size(), 40u);
}

// The attrs column as other writers leave it: missing, empty, not JSON, JSON that is no map,
// the bare non-finite words, long non-ASCII text, blanks around the map.
TEST(MemoryGraphPaths, StepEdgesCarryTheirAttrsAsTheStoredRowsGiveThem) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  const std::vector<const char*> attrs = {
      nullptr,
      "",
      "{}",
      "not json",
      "[1, 2]",
      R"({"limit": Infinity, "floor": -Infinity})",
      R"({"note": "Überblick — „zitiert“ und ✓, dazu ein langer Satz über die Abhängigkeit"})",
      "  {\"weight\": 0.25, \"since\": \"2026-03-14\"}  ",
  };
  std::vector<GraphNode> nodes;
  for (std::size_t i = 0; i <= attrs.size(); ++i) nodes.push_back(spec("SPEC-" + std::to_string(100 + i)));
  store.upsert_nodes(nodes);
  // A chain whose steps alternate in direction; one step also has an edge of a second type,
  // written earlier and sorting after the first, and one has an edge each way.
  auto id = [](std::size_t i) { return "SPEC-" + std::to_string(100 + i); };
  auto insert = [&](const std::string& from, const std::string& to, const std::string& type, const char* text) {
    store.conn().fetch_all("INSERT INTO edges (from_id, to_id, type, attrs) VALUES (?, ?, ?, ?)",
                           {from, to, type, text ? Value(text) : Value()});
  };
  insert(id(2), id(3), "touches", R"({"written": "first"})");
  insert(id(3), id(4), "references", R"({"way": "forwards"})");
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (i % 2) {
      insert(id(i + 1), id(i), "references", attrs[i]);
    } else {
      insert(id(i), id(i + 1), "references", attrs[i]);
    }
  }
  for (int max_depth : {6, 3}) {
    for (const auto& [from, to] :
         {std::pair{id(0), id(6)}, std::pair{id(7), id(2)}, std::pair{id(6), id(3)}, std::pair{id(8), id(1)}}) {
      const auto expected = path_by_statements(store, from, to, max_depth);
      const auto got = store.path(from, to, max_depth);
      ASSERT_EQ(got.has_value(), expected.has_value()) << from << " -> " << to << " within " << max_depth;
      if (!got) continue;
      EXPECT_EQ(testing::view(*got), testing::view(*expected)) << from << " -> " << to;
      EXPECT_EQ(*got, *expected) << from << " -> " << to;
    }
  }
  const auto whole = store.path(id(0), id(6), 6);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 6u);
  EXPECT_EQ((*whole)[2].type(), "references");  // the first type in text order, not the first written
  EXPECT_EQ(testing::view({(*whole)[3], (*whole)[5]}),
            (std::vector<testing::EdgeView>{{id(3), id(4), "references"}, {id(6), id(5), "references"}}));
  EXPECT_EQ((*whole)[3].attrs(), Value::parse(R"({"way": "forwards"})"));
  EXPECT_TRUE((*whole)[0].attrs().empty());
  EXPECT_TRUE(std::isinf((*whole)[5].attrs()["limit"].get<double>()));
}

// A graph handed out before a write reads the edges on record on its first path; when they are
// no longer the rows it was built from it keeps none, and the store reads each step itself.
TEST(MemoryGraphFreshness, EdgeAttrsAreKeptOnlyForTheRowsTheGraphWasBuiltFrom) {
  struct Case {
    const char* name;
    std::function<void(SqliteGraphStore&)> write;
    std::optional<Metadata> kept;  // what the earlier graph gives for the edge SPEC-1 -> SPEC-2
  };
  const std::vector<Case> cases = {
      {"nothing written", [](SqliteGraphStore&) {}, Metadata{{"weight", 1}}},
      {"attrs rewritten in place",
       [](SqliteGraphStore& s) {
         s.upsert_edges({GraphEdge("SPEC-1", "SPEC-2", "references", {{"weight", 2}})});
       },
       Metadata{{"weight", 2}}},
      {"an edge added", [](SqliteGraphStore& s) { s.upsert_edges({GraphEdge("SPEC-3", "SPEC-1", "blocks")}); },
       std::nullopt},
      {"an edge removed and another added",
       [](SqliteGraphStore& s) {
         s.conn().fetch_all("DELETE FROM edges WHERE type = 'depends_on'");
         s.upsert_edges({GraphEdge("SPEC-3", "SPEC-1", "blocks")});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    kesto::testing::TempDir dir;
    SqliteGraphStore store(dir.path());
    store.upsert_nodes({spec("SPEC-1"), spec("SPEC-2"), spec("SPEC-3")});
    store.upsert_edges({GraphEdge("SPEC-1", "SPEC-2", "references", {{"weight", 1}}),
                        GraphEdge("SPEC-2", "SPEC-3", "depends_on", {{"weight", 5}})});
    const auto earlier = store.memory_graph();
    c.write(store);
    const auto joining = earlier->joining(*earlier->find("SPEC-2"), *earlier->find("SPEC-1"));
    ASSERT_TRUE(joining.has_value()) << c.name;
    EXPECT_EQ(earlier->id(joining->from), "SPEC-1") << c.name;
    EXPECT_EQ(earlier->edge_attrs(joining->row, store.conn()), c.kept) << c.name;
    // The store itself answers from the database as it is now.
    EXPECT_EQ(store.path("SPEC-1", "SPEC-3"), path_by_statements(store, "SPEC-1", "SPEC-3", 3)) << c.name;
  }
}

}  // namespace
}  // namespace kesto::graph
