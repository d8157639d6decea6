#include "kesto/graph/sqlite_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "graph_test_util.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "support/test_support.hpp"

namespace kesto::graph {
namespace {

using testing::EdgeView;
using ::testing::ElementsAre;
using testing::ids;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::view;
namespace stdfs = std::filesystem;

GraphNode node(const std::string& id, const std::string& type = "Spec", const std::string& label = "",
               Metadata attrs = empty_metadata()) {
  return GraphNode(id, type, label, std::move(attrs));
}

std::vector<GraphNode> nodes_named(std::initializer_list<const char*> names) {
  std::vector<GraphNode> out;
  for (const char* n : names) out.push_back(node(n));
  return out;
}

std::vector<std::string> sorted_ids(const std::vector<GraphNode>& nodes) {
  auto out = ids(nodes);
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t count_rows(SqliteGraphStore& store, const std::string& table) {
  return store.conn().fetch_all("SELECT COUNT(*) FROM " + table)[0][0].get<std::int64_t>();
}

void expect_read_only_error(const std::function<void()>& write) {
  try {
    write();
    ADD_FAILURE() << "the write was not refused";
  } catch (const GraphDbError& e) {
    EXPECT_STREQ(e.what(), "attempt to write a readonly database");
  }
}

// --- The file, the schema and the connections -----------------------------------------------

TEST(SqliteGraphStoreFile, ReadOnlyStoreOnAFreshDirectoryCreatesAnEmptyWalDatabase) {
  kesto::testing::TempDir tmp;
  const stdfs::path dir = tmp.path() / "graph" / "001";
  SqliteGraphStore store(dir, /*read_only=*/true);
  EXPECT_TRUE(stdfs::exists(dir / "graph.db"));
  EXPECT_EQ(store.db_path(), dir / "graph.db");

  std::set<std::string> names;
  for (const auto& row : store.conn().fetch_all("SELECT name FROM sqlite_master")) {
    names.insert(row[0].get<std::string>());
  }
  for (const char* name : {"nodes", "edges", "idx_edges_from", "idx_edges_to", "idx_nodes_type"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_EQ(store.conn().fetch_all("PRAGMA journal_mode")[0][0], "wal");
  EXPECT_THAT(store.neighbors("X-1"), IsEmpty());
  EXPECT_EQ(store.stats()["total_nodes"], 0);
}

TEST(SqliteGraphStoreFile, ReadOnlyStoreOverAnExistingFileWritesNothingAtConstruction) {
  kesto::testing::TempDir tmp;
  {
    SqliteGraphStore writer(tmp.path());
    writer.upsert_nodes({node("A-1")});
  }
  const std::string before = kesto::testing::read_file(tmp.path() / "graph.db");
  const auto stamp = stdfs::last_write_time(tmp.path() / "graph.db");
  SqliteGraphStore reader(tmp.path(), true);
  EXPECT_EQ(kesto::testing::read_file(tmp.path() / "graph.db"), before);
  EXPECT_EQ(stdfs::last_write_time(tmp.path() / "graph.db"), stamp);
  EXPECT_EQ(reader.stats()["total_nodes"], 1);
  EXPECT_EQ(reader.stats()["read_only"], true);
}

TEST(SqliteGraphStoreFile, ReopeningAWritableStoreKeepsEveryRow) {
  kesto::testing::TempDir tmp;
  {
    SqliteGraphStore store(tmp.path());
    store.upsert_nodes(nodes_named({"A-1", "B-1"}));
    store.upsert_edges({GraphEdge("A-1", "B-1", "blocks")});
  }
  for (int i = 0; i < 2; ++i) {
    SqliteGraphStore store(tmp.path());
    EXPECT_EQ(store.stats()["total_nodes"], 2);
    EXPECT_EQ(store.stats()["total_edges"], 1);
  }
}

TEST(SqliteGraphStoreFile, AFileThatIsNoDatabaseFailsConstruction) {
  kesto::testing::TempDir tmp;
  kesto::testing::write_file(tmp.path() / "graph.db", std::string(4096, 'x'));
  EXPECT_THROW(SqliteGraphStore store(tmp.path()), GraphDbError);
}

TEST(SqliteGraphStoreFile, ADirectoryThatCannotBeCreatedFailsConstruction) {
  kesto::testing::TempDir tmp;
  kesto::testing::write_file(tmp.path() / "plain", "x");
  EXPECT_THROW(SqliteGraphStore store(tmp.path() / "plain" / "graph"), OSError);
}

TEST(SqliteGraphStoreConnections, ManyDistinctStatementsOnOneConnection) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  for (int i = 0; i < 200; ++i) {
    auto rows = store.conn().fetch_all("SELECT ? + " + std::to_string(i), {Value(1)});
    ASSERT_EQ(rows.at(0).at(0), 1 + i);
  }
  auto rows = store.conn().fetch_all("SELECT ?, ?, ?, ?", {Value("t"), Value(2.5), Value(true), Value()});
  EXPECT_EQ(rows.at(0), (Row{Value("t"), Value(2.5), Value(1), Value()}));
  EXPECT_THROW(store.conn().fetch_all("SELEKT 1"), GraphDbError);
}

TEST(SqliteGraphStoreFile, RelativeDirectoriesWorkInBothModes) {
  kesto::testing::TempDir tmp;
  kesto::testing::ScopedCwd cwd(tmp.path());
  {
    SqliteGraphStore writer("rel/dir");
    writer.upsert_nodes({node("A-1")});
  }
  SqliteGraphStore reader("rel/dir", true);
  EXPECT_EQ(reader.stats()["total_nodes"], 1);
}

TEST(SqliteGraphStoreFile, ReadOnlyOpenOfAPathWithReservedCharacters) {
  kesto::testing::TempDir tmp;
  const stdfs::path dir = tmp.path() / "we?ird #dir%20";
  {
    SqliteGraphStore writer(dir);
    writer.upsert_nodes({node("A-1")});
  }
  SqliteGraphStore reader(dir, true);
  EXPECT_EQ(reader.stats()["total_nodes"], 1);
}

TEST(SqliteGraphStoreConnections, OneConnectionPerThreadAndCloseReleasesOnlyTheCallers) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  store.close();  // never used on this thread: nothing happens
  store.upsert_nodes({node("A-1")});
  GraphConnection* mine = &store.conn();
  EXPECT_EQ(&store.conn(), mine);

  GraphConnection* other = nullptr;
  std::thread([&] {
    other = &store.conn();
    EXPECT_EQ(store.stats()["total_nodes"], 1);
  }).join();
  EXPECT_NE(other, mine);

  std::atomic<int> stage{0};
  std::thread worker([&] {
    GraphConnection* first = &store.conn();
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    EXPECT_EQ(&store.conn(), first);  // the main thread's close left this one alone
    EXPECT_EQ(store.stats()["total_nodes"], 1);
  });
  while (stage != 1) std::this_thread::yield();
  store.close();
  store.close();
  stage = 2;
  worker.join();
  EXPECT_EQ(store.stats()["total_nodes"], 1);  // a new connection on this thread
}

TEST(SqliteGraphStoreConnections, ThreadScopeReleasesTheConnectionAlsoOnError) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  EXPECT_THROW(
      {
        SqliteGraphStore::ThreadScope scope(store);
        scope.store().upsert_nodes({node("A-1")});
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  // The released connection is gone; the next use opens another and sees the committed row.
  EXPECT_EQ(store.stats()["total_nodes"], 1);
}

TEST(SqliteGraphStoreConnections, AThreadThatEndsAfterTheStoreIsGoneIsHarmless) {
  kesto::testing::TempDir tmp;
  std::atomic<int> stage{0};
  auto store = std::make_unique<SqliteGraphStore>(tmp.path());
  std::thread worker([&] {
    store->stats();
    stage = 1;
    while (stage != 2) std::this_thread::yield();
  });
  while (stage != 1) std::this_thread::yield();
  store.reset();
  stage = 2;
  worker.join();
}

// --- Attribute maps and row converters --------------------------------------------------------

TEST(SafeJsonLoads, GivesAMapForEveryInput) {
  EXPECT_EQ(safe_json_loads(Value()), empty_metadata());
  EXPECT_EQ(safe_json_loads(Value("")), empty_metadata());
  EXPECT_EQ(safe_json_loads(Value("{not json")), empty_metadata());
  EXPECT_EQ(safe_json_loads(Value("[1, 2]")), empty_metadata());
  EXPECT_EQ(safe_json_loads(Value("\"text\"")), empty_metadata());
  EXPECT_EQ(safe_json_loads(Value("null")), empty_metadata());
  EXPECT_EQ(safe_json_loads(Value(7)), empty_metadata());
  EXPECT_EQ(safe_json_loads(Value(R"({"a": [1, {"b": null}]})")), (Metadata{{"a", {1, {{"b", nullptr}}}}}));
  Metadata special = safe_json_loads(Value(R"({"n": NaN, "p": Infinity, "m": -Infinity, "s": "NaN"})"));
  EXPECT_TRUE(std::isnan(special["n"].get<double>()));
  EXPECT_EQ(special["p"].get<double>(), INFINITY);
  EXPECT_EQ(special["m"].get<double>(), -INFINITY);
  EXPECT_EQ(special["s"], "NaN");
}

TEST(RowConverters, FillMissingAndNullColumns) {
  EXPECT_EQ(row_to_node({Value("A-1"), Value(), Value("")}), GraphNode("A-1", "", ""));
  EXPECT_EQ(row_to_node({Value("A-1"), Value("Spec"), Value("L"), Value("{\"k\": 1}")}),
            GraphNode("A-1", "Spec", "L", {{"k", 1}}));
  EXPECT_EQ(row_to_edge({Value("A-1"), Value("B-1"), Value()}), GraphEdge("A-1", "B-1", ""));
  EXPECT_EQ(row_to_edge({Value("A-1"), Value("B-1"), Value("x"), Value("oops")}), GraphEdge("A-1", "B-1", "x"));
  EXPECT_EQ(rows_to_nodes({{Value("A-1"), Value("T")}, {Value(12), Value("T")}}).at(1).id(), "12");
}

TEST(SqliteGraphStoreWrites, AttrsRoundTripAndAreStoredAsAsciiJson) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  Metadata attrs = {{"zeta", "Grüße 😀"}, {"ключ", 1.5}, {"list", {1, "two", nullptr}}, {"nan", NAN}};
  store.upsert_nodes({node("A-1", "Spec", "Läbel", attrs), node("B-1")});
  store.upsert_edges({GraphEdge("A-1", "B-1", "x", {{"é", true}})});

  auto rows = store.conn().fetch_all("SELECT id, attrs FROM nodes ORDER BY id");
  const std::string stored = rows[0][1].get<std::string>();
  EXPECT_EQ(stored,
            "{\"zeta\": \"Gr\\u00fc\\u00dfe \\ud83d\\ude00\", \"\\u043a\\u043b\\u044e\\u0447\": 1.5, "
            "\"list\": [1, \"two\", null], \"nan\": NaN}");
  EXPECT_EQ(rows[1][1], "{}");

  auto [nodes, edges] = store.subgraph("A-1", 1);
  auto a = std::find_if(nodes.begin(), nodes.end(), [](const GraphNode& n) { return n.id() == "A-1"; });
  ASSERT_NE(a, nodes.end());
  EXPECT_EQ(a->label(), "Läbel");
  EXPECT_EQ(a->attrs()["zeta"], "Grüße 😀");
  EXPECT_EQ(a->attrs()["ключ"], 1.5);
  EXPECT_TRUE(std::isnan(a->attrs()["nan"].get<double>()));
  std::vector<std::string> keys;
  for (auto it = a->attrs().begin(); it != a->attrs().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "ключ", "list", "nan"}));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].attrs(), (Metadata{{"é", true}}));
}

// --- Writes -----------------------------------------------------------------------------------

TEST(SqliteGraphStoreWrites, NodeUpsertReplacesTypeLabelAndAttrsWhole) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  store.upsert_nodes({node("A-1", "Spec", "First", {{"a", 1}, {"b", 2}})});
  store.upsert_nodes({node("A-1", "Bug", "", {{"b", 3}})});
  store.upsert_nodes({node("C-1", "Spec", "one"), node("C-1", "Epic", "two")});
  store.upsert_nodes({});
  auto rows = store.conn().fetch_all("SELECT id, type, label, attrs FROM nodes ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(row_to_node(rows[0]), GraphNode("A-1", "Bug", "", {{"b", 3}}));
  EXPECT_EQ(row_to_node(rows[1]), GraphNode("C-1", "Epic", "two"));
}

TEST(SqliteGraphStoreWrites, EdgesNeedBothEndpoints) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  store.upsert_nodes(nodes_named({"A-1", "B-1"}));
  LogCapture capture;
  store.upsert_edges({GraphEdge("A-1", "B-1", "blocks", {{"n", 1}}), GraphEdge("A-1", "Z-9", "blocks"),
                      GraphEdge("A-1", "A-1", "references"), GraphEdge("A-1", "B-1", "blocks", {{"n", 2}}),
                      GraphEdge("A-1", "B-1", "fixes"), GraphEdge("B-1", "A-1", "blocks")});
  auto warnings = capture.from("kesto.graph.sqlite_store");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, LogLevel::warning);
  EXPECT_EQ(warnings[0].message, "skipping edge A-1 -[blocks]-> Z-9: one or both endpoints missing");

  std::vector<EdgeView> stored;
  Metadata blocks_attrs;
  for (const auto& row :
       store.conn().fetch_all("SELECT from_id, to_id, type, attrs FROM edges ORDER BY from_id, to_id, type")) {
    GraphEdge e = row_to_edge(row);
    stored.emplace_back(e.from_id(), e.to_id(), e.type());
    if (e.from_id() == "A-1" && e.to_id() == "B-1" && e.type() == "blocks") blocks_attrs = e.attrs();
  }
  EXPECT_THAT(stored, ElementsAre(EdgeView{"A-1", "A-1", "references"}, EdgeView{"A-1", "B-1", "blocks"},
                                  EdgeView{"A-1", "B-1", "fixes"}, EdgeView{"B-1", "A-1", "blocks"}));
  EXPECT_EQ(blocks_attrs, (Metadata{{"n", 2}}));

  // A skipped edge is not kept for later.
  store.upsert_nodes({node("Z-9")});
  EXPECT_EQ(count_rows(store, "edges"), 4);
}

TEST(SqliteGraphStoreWrites, DeleteRemovesNodesWithAllTheirEdges) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  store.upsert_nodes(nodes_named({"A-1", "B-1", "C-1"}));
  store.upsert_edges({GraphEdge("A-1", "B-1", "x"), GraphEdge("C-1", "A-1", "y"), GraphEdge("B-1", "C-1", "z")});
  EXPECT_EQ(store.delete_nodes({"A-1", "", "A-1", "NOPE-1"}), 3);
  EXPECT_EQ(sorted_ids(rows_to_nodes(store.conn().fetch_all("SELECT id, type, label, attrs FROM nodes"))),
            (std::vector<std::string>{"B-1", "C-1"}));
  EXPECT_EQ(count_rows(store, "edges"), 1);
  EXPECT_EQ(store.delete_nodes({"", ""}), 0);
  EXPECT_EQ(store.delete_nodes({}), 0);
}

TEST(SqliteGraphStoreWrites, DeleteWorksInSlicesOverManyIds) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<std::string> doomed;
  for (int i = 0; i < 500; ++i) {
    nodes.push_back(node("N-" + std::to_string(i)));
    if (i > 0) edges.emplace_back("N-" + std::to_string(i), "N-" + std::to_string(i - 1), "x");
    if (i < 450) doomed.push_back("N-" + std::to_string(i));
  }
  store.upsert_nodes(nodes);
  store.upsert_edges(edges);
  EXPECT_EQ(store.delete_nodes(doomed), 450);
  EXPECT_EQ(count_rows(store, "nodes"), 50);
  EXPECT_EQ(count_rows(store, "edges"), 49);  // N-450 -> N-449 went with N-449
}

TEST(SqliteGraphStoreWrites, AReadOnlyStoreRefusesEveryWrite) {
  kesto::testing::TempDir tmp;
  {
    SqliteGraphStore writer(tmp.path());
    writer.upsert_nodes(nodes_named({"A-1", "B-1"}));
  }
  SqliteGraphStore store(tmp.path(), true);
  const std::string before = kesto::testing::read_file(tmp.path() / "graph.db");
  expect_read_only_error([&] { store.upsert_nodes({node("C-1")}); });
  expect_read_only_error([&] { store.upsert_nodes({}); });
  expect_read_only_error([&] { store.upsert_edges({GraphEdge("A-1", "B-1", "x")}); });
  expect_read_only_error([&] { store.upsert_edges({}); });
  expect_read_only_error([&] { store.delete_nodes({"A-1"}); });
  expect_read_only_error([&] { store.delete_nodes({""}); });
  // Even through its own connection the database refuses.
  EXPECT_THROW(store.conn().fetch_all("DELETE FROM nodes"), GraphDbError);
  EXPECT_EQ(store.stats()["total_nodes"], 2);
  EXPECT_EQ(kesto::testing::read_file(tmp.path() / "graph.db"), before);
}

TEST(SqliteGraphStoreWrites, AWriteThatFailsPartWayLeavesNothingForTheNextCommit) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  store.conn().fetch_all(
      "CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.id = 'BAD-1' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  try {
    store.upsert_nodes({node("A-1"), node("BAD-1")});
    ADD_FAILURE() << "the trigger did not fire";
  } catch (const GraphDbError& e) {
    EXPECT_STREQ(e.what(), "refused by trigger");
  }
  store.upsert_nodes({node("C-1")});
  EXPECT_EQ(sorted_ids(rows_to_nodes(store.conn().fetch_all("SELECT id, type, label, attrs FROM nodes"))),
            (std::vector<std::string>{"C-1"}));

  store.conn().fetch_all(
      "CREATE TRIGGER refuse_edge BEFORE INSERT ON edges WHEN NEW.type = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused edge'); END");
  store.upsert_nodes({node("A-1")});
  EXPECT_THROW(store.upsert_edges({GraphEdge("A-1", "C-1", "ok"), GraphEdge("A-1", "C-1", "bad")}), GraphDbError);
  store.upsert_edges({GraphEdge("C-1", "A-1", "later")});
  EXPECT_THAT(view(store.subgraph("A-1", 1).second), ElementsAre(EdgeView{"C-1", "A-1", "later"}));
}

TEST(SqliteGraphStoreWrites, ThreadsWritingThroughOneStoreAreSerialised) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int batch = 0; batch < 10; ++batch) {
        std::vector<GraphNode> nodes;
        for (int i = 0; i < 50; ++i) {
          nodes.push_back(node("T" + std::to_string(t) + "-" + std::to_string(batch * 50 + i)));
        }
        store.upsert_nodes(nodes);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.stats()["total_nodes"], 2000);
}

TEST(SqliteGraphStoreWrites, AWriterWaitsForAnotherConnectionsLock) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore first(tmp.path());
  SqliteGraphStore second(tmp.path());  // as another process would
  first.upsert_nodes({node("A-1")});

  std::atomic<bool> locked{false};
  std::thread holder([&] {
    GraphConnection& c = first.conn();
    c.fetch_all("BEGIN IMMEDIATE");
    c.fetch_all("INSERT INTO nodes (id, type) VALUES ('H-1', 'Spec')");
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.fetch_all("COMMIT");
  });
  while (!locked) std::this_thread::yield();
  EXPECT_NO_THROW(second.upsert_nodes({node("B-1")}));
  holder.join();
  EXPECT_EQ(second.stats()["total_nodes"], 3);
}

// --- Traversal and statistics -----------------------------------------------------------------

// A -> B -> C -> D -> E -> F -> G -> H ("next"), B -> X ("other"), X -> A ("back"),
// Y -> C ("next"), and an isolated I.
class TraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<SqliteGraphStore>(tmp_.path());
    store_->upsert_nodes(nodes_named({"A-1", "B-1", "C-1", "D-1", "E-1", "F-1", "G-1", "H-1", "X-1", "Y-1", "I-1"}));
    store_->upsert_edges({GraphEdge("A-1", "B-1", "next"), GraphEdge("B-1", "C-1", "next"),
                          GraphEdge("C-1", "D-1", "next"), GraphEdge("D-1", "E-1", "next"),
                          GraphEdge("E-1", "F-1", "next"), GraphEdge("F-1", "G-1", "next"),
                          GraphEdge("G-1", "H-1", "next"), GraphEdge("B-1", "X-1", "other"),
                          GraphEdge("X-1", "A-1", "back"), GraphEdge("Y-1", "C-1", "next")});
  }

  std::vector<std::string> neighbors(const std::string& id, std::optional<std::string> type, std::string direction,
                                     int depth) {
    return sorted_ids(store_->neighbors(id, NeighborOptions{std::move(type), std::move(direction), depth}));
  }

  kesto::testing::TempDir tmp_;
  std::unique_ptr<SqliteGraphStore> store_;
};

using Ids = std::vector<std::string>;

TEST_F(TraversalTest, NeighborsByDirectionDepthAndEdgeType) {
  struct Case {
    const char* seed;
    std::optional<std::string> type;
    const char* direction;
    int depth;
    Ids expected;
  };
  const Case cases[] = {
      {"B-1", std::nullopt, "out", 1, {"C-1", "X-1"}},
      {"B-1", std::nullopt, "in", 1, {"A-1"}},
      {"B-1", std::nullopt, "both", 1, {"A-1", "C-1", "X-1"}},
      {"C-1", std::nullopt, "in", 2, {"A-1", "B-1", "Y-1"}},
      {"A-1", std::nullopt, "out", 2, {"B-1", "C-1", "X-1"}},
      // Depth is clamped into 1..5.
      {"A-1", std::nullopt, "out", 0, {"B-1"}},
      {"A-1", std::nullopt, "out", -3, {"B-1"}},
      {"A-1", std::nullopt, "out", 9, {"B-1", "C-1", "D-1", "E-1", "F-1", "X-1"}},
      // Any other direction goes both ways.
      {"B-1", std::nullopt, "OUT", 1, {"A-1", "C-1", "X-1"}},
      {"B-1", std::nullopt, "", 1, {"A-1", "C-1", "X-1"}},
      // Every hop must use the type.
      {"A-1", "next", "out", 2, {"B-1", "C-1"}},
      {"A-1", "other", "out", 2, {}},
      {"B-1", "other", "both", 2, {"X-1"}},
      {"A-1", "", "both", 3, {}},
      // The seed never comes back through a cycle; a node on two routes appears once.
      {"A-1", std::nullopt, "out", 3, {"B-1", "C-1", "D-1", "X-1"}},
      {"NOPE-1", std::nullopt, "both", 3, {}},
      {"I-1", std::nullopt, "both", 5, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(neighbors(c.seed, c.type, c.direction, c.depth), c.expected)
        << c.seed << " " << (c.type ? *c.type : "<any>") << " " << c.direction << " " << c.depth;
  }
  const auto once = ids(store_->neighbors("A-1", NeighborOptions{std::nullopt, "both", 3}));
  EXPECT_EQ(std::set<std::string>(once.begin(), once.end()).size(), once.size());
}

TEST_F(TraversalTest, ShortestPath) {
  EXPECT_EQ(store_->path("A-1", "A-1"), std::vector<GraphEdge>{});
  EXPECT_EQ(store_->path("NOPE-1", "NOPE-1"), std::vector<GraphEdge>{});
  EXPECT_EQ(store_->path("NOPE-1", "A-1"), std::nullopt);
  EXPECT_EQ(store_->path("A-1", "I-1"), std::nullopt);

  // Against the edge directions, edges come back as stored.
  auto back = store_->path("C-1", "A-1");
  ASSERT_TRUE(back);
  EXPECT_THAT(view(*back), ElementsAre(EdgeView{"B-1", "C-1", "next"}, EdgeView{"A-1", "B-1", "next"}));

  // Depth limit: exactly max_depth hops is found, one more is not; clamped into 1..6.
  ASSERT_TRUE(store_->path("A-1", "D-1", 3));
  EXPECT_EQ(store_->path("A-1", "D-1", 3)->size(), 3u);
  EXPECT_EQ(store_->path("A-1", "E-1", 3), std::nullopt);
  EXPECT_EQ(store_->path("A-1", "B-1", 0)->size(), 1u);
  EXPECT_EQ(store_->path("A-1", "C-1", 0), std::nullopt);
  EXPECT_EQ(store_->path("A-1", "G-1", 10)->size(), 6u);
  EXPECT_EQ(store_->path("A-1", "H-1", 10), std::nullopt);

  // The shortest route wins: X -> A -> B beats nothing longer, Y joins at C.
  auto via = store_->path("X-1", "Y-1", 6);
  ASSERT_TRUE(via);
  EXPECT_THAT(view(*via), ElementsAre(EdgeView{"B-1", "X-1", "other"}, EdgeView{"B-1", "C-1", "next"},
                                      EdgeView{"Y-1", "C-1", "next"}));
}

TEST_F(TraversalTest, Subgraph) {
  auto [nodes1, edges1] = store_->subgraph("B-1", 1);
  EXPECT_EQ(sorted_ids(nodes1), (Ids{"A-1", "B-1", "C-1", "X-1"}));
  // X -> A joins two nodes at the outer hop count and is included.
  EXPECT_THAT(view(edges1), UnorderedElementsAre(EdgeView{"A-1", "B-1", "next"}, EdgeView{"B-1", "C-1", "next"},
                                                 EdgeView{"B-1", "X-1", "other"}, EdgeView{"X-1", "A-1", "back"}));

  auto [nodes0, edges0] = store_->subgraph("B-1", 0);
  EXPECT_EQ(ids(nodes0), (Ids{"B-1"}));
  EXPECT_THAT(edges0, IsEmpty());
  EXPECT_EQ(store_->subgraph("B-1", -1), store_->subgraph("B-1", 0));
  EXPECT_EQ(sorted_ids(store_->subgraph("A-1", 7).first), sorted_ids(store_->subgraph("A-1", 4).first));
  EXPECT_EQ(sorted_ids(store_->subgraph("A-1", 4).first), (Ids{"A-1", "B-1", "C-1", "D-1", "E-1", "X-1", "Y-1"}));
  for (int depth : {0, 1, 4}) {
    auto [n, e] = store_->subgraph("NOPE-1", depth);
    EXPECT_THAT(n, IsEmpty());
    EXPECT_THAT(e, IsEmpty());
  }
  auto [isolated, none] = store_->subgraph("I-1", 2);
  EXPECT_EQ(ids(isolated), (Ids{"I-1"}));
  EXPECT_THAT(none, IsEmpty());

  store_->upsert_edges({GraphEdge("I-1", "I-1", "self")});
  EXPECT_THAT(store_->subgraph("I-1", 0).second, IsEmpty());
  EXPECT_THAT(view(store_->subgraph("I-1", 1).second), ElementsAre(EdgeView{"I-1", "I-1", "self"}));
}

TEST(SqliteGraphStoreTraversal, SubgraphBeyondTheBoundParameterLimit) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  constexpr int kLeaves = 20000;
  std::vector<GraphNode> nodes{node("HUB-1")};
  std::vector<GraphEdge> edges;
  for (int i = 0; i < kLeaves; ++i) {
    nodes.push_back(node("LEAF-" + std::to_string(i)));
    edges.emplace_back("HUB-1", "LEAF-" + std::to_string(i), "x");
  }
  store.upsert_nodes(nodes);
  store.upsert_edges(edges);
  auto [found, joined] = store.subgraph("HUB-1", 1);
  EXPECT_EQ(found.size(), static_cast<std::size_t>(kLeaves + 1));
  EXPECT_EQ(joined.size(), static_cast<std::size_t>(kLeaves));
}

TEST(SqliteGraphStoreStats, CountsByTypeInAFixedLayout) {
  kesto::testing::TempDir tmp;
  SqliteGraphStore store(tmp.path());
  Metadata empty = store.stats();
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"db_path", "read_only", "nodes_by_type", "edges_by_type", "total_nodes",
                                            "total_edges"}));
  EXPECT_EQ(empty["db_path"], (tmp.path() / "graph.db").string());
  EXPECT_EQ(empty["read_only"], false);
  EXPECT_EQ(empty["nodes_by_type"], empty_metadata());
  EXPECT_EQ(empty["edges_by_type"], empty_metadata());
  EXPECT_EQ(empty["total_nodes"], 0);
  EXPECT_EQ(empty["total_edges"], 0);

  store.upsert_nodes({node("A-1", "Spec"), node("B-1", "Spec"), node("C-1", "Bug"), node("D-1", "")});
  store.upsert_edges({GraphEdge("A-1", "B-1", "blocks"), GraphEdge("B-1", "C-1", ""), GraphEdge("C-1", "D-1", "")});
  Metadata s = store.stats();
  EXPECT_EQ(s["nodes_by_type"], (Metadata{{"<null>", 1}, {"Bug", 1}, {"Spec", 2}}));
  EXPECT_EQ(s["edges_by_type"], (Metadata{{"<null>", 2}, {"blocks", 1}}));
  EXPECT_EQ(s["total_nodes"], 4);
  EXPECT_EQ(s["total_edges"], 3);
}

}  // namespace
}  // namespace kesto::graph
