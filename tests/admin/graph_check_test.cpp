// graph-check through the real program: the report of the active project's graph, its issues
// and the exit code a scheduled job reacts to.

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/admin_home.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/graph/sqlite_store.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;

class GraphCheck : public testing::AdminHomeTest {
 protected:
  stdfs::path graph_dir = store / "graph" / "001";

  void SetUp() override {
    AdminHomeTest::SetUp();
    env["KESTO_PROJECT"] = "payments";
    write_registry({{"payments", "001", "2026-03-02T09:15:00Z", {"dev"}}});
  }

  void fill(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
    graph::SqliteGraphStore graph(graph_dir);
    graph.upsert_nodes(nodes);
    graph.upsert_edges(edges);
  }

  std::string report(const std::string& nodes_by_type, const std::string& edges_by_type, int total_nodes,
                     int total_edges, const std::string& odd_nodes, const std::string& odd_edges,
                     const std::string& issues, bool healthy) {
    return "{\n"
           "  \"enabled\": true,\n"
           "  \"db_path\": \"" +
           (graph_dir / "graph.db").string() +
           "\",\n"
           "  \"read_only\": true,\n"
           "  \"total_nodes\": " +
           std::to_string(total_nodes) +
           ",\n"
           "  \"total_edges\": " +
           std::to_string(total_edges) + ",\n  \"nodes_by_type\": " + nodes_by_type +
           ",\n  \"edges_by_type\": " + edges_by_type + ",\n  \"non_canonical_types\": " + odd_nodes +
           ",\n  \"non_canonical_edges\": " + odd_edges + ",\n  \"issues\": " + issues +
           ",\n  \"healthy\": " + (healthy ? "true" : "false") + "\n}\n";
  }
};

TEST_F(GraphCheck, GraphLayerOffGivesTheShortReport) {
  auto r = admin({"graph-check"}, {{"KESTO_GRAPH_ENABLED", "false"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"enabled\": false, \"healthy\": true, \"issues\": []}\n");
  EXPECT_FALSE(stdfs::exists(store / "graph"));
}

TEST_F(GraphCheck, MissingGraphGetsAnEmptyDatabaseAndIsReportedEmpty) {
  auto r = admin({"graph-check"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, report("{}", "{}", 0, 0, "[]", "[]", "[\n    \"graph is empty (no nodes)\"\n  ]", false));
  EXPECT_TRUE(stdfs::exists(graph_dir / "graph.db"));
}

TEST_F(GraphCheck, CanonicalGraphIsHealthy) {
  fill({GraphNode("US-1042", "Spec", "Checkout über SEPA"), GraphNode("BUG-2291", "Bug", "Doppelte Buchung"),
        GraphNode("src/pay.py", "File", "pay.py")},
       {GraphEdge("BUG-2291", "US-1042", "affects"), GraphEdge("BUG-2291", "src/pay.py", "touches")});
  auto r = admin({"graph-check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, report("{\n    \"Bug\": 1,\n    \"File\": 1,\n    \"Spec\": 1\n  }",
                          "{\n    \"affects\": 1,\n    \"touches\": 1\n  }", 3, 2, "[]", "[]", "[]", true));
}

TEST_F(GraphCheck, NonCanonicalTypesAreReportedSortedByCodePoint) {
  fill({GraphNode("T-1", "Task", "Task one"), GraphNode("M-1", "Module", "billing"),
        GraphNode("S-1", "spec", "lower-case spec"), GraphNode("W-1", "workitem", "lower-case item"),
        GraphNode("N-1", "", "no type"), GraphNode("US-7", "Spec", "Ein echter Spec")},
       {GraphEdge("T-1", "M-1", "related_to"), GraphEdge("US-7", "T-1", "implements")});
  auto r = admin({"graph-check"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const Value parsed = json::parse(r.out);
  EXPECT_EQ(parsed["non_canonical_types"], Value::array({"<null>", "Module", "Task", "spec", "workitem"}));
  EXPECT_EQ(parsed["non_canonical_edges"], Value::array({"related_to"}));
  EXPECT_EQ(parsed["issues"], Value::array({"5 non-canonical node type(s): <null>, Module, Task, spec, workitem",
                                            "1 non-canonical edge type(s): related_to"}));
  EXPECT_EQ(parsed["healthy"], false);
  EXPECT_EQ(r.out.find("payments"), std::string::npos) << "the report names no project";
}

TEST_F(GraphCheck, EdgesWithoutNodesGiveTheIssuesInOrder) {
  fill({GraphNode("T-1", "Task", "Task one"), GraphNode("US-7", "Spec", "Spec")},
       {GraphEdge("T-1", "US-7", "related_to")});
  {
    sqlite::Connection db(graph_dir / "graph.db", sqlite::OpenOptions{});
    db.exec("DELETE FROM nodes");
  }
  auto r = admin({"graph-check"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const Value parsed = json::parse(r.out);
  EXPECT_EQ(parsed["total_nodes"], 0);
  EXPECT_EQ(parsed["total_edges"], 1);
  EXPECT_EQ(parsed["issues"], Value::array({"graph is empty (no nodes)", "1 non-canonical edge type(s): related_to"}));
}

// Without KESTO_PROJECT anywhere the check says which project it took and how to pick another;
// a project named in ./.env or the environment needs no such word.
TEST_F(GraphCheck, TheDefaultProjectIsNamedWithHowToPickAnother) {
  env.erase("KESTO_PROJECT");
  const std::string note =
      "No KESTO_PROJECT set: using project demo-project, environment dev. To pick another, set KESTO_PROJECT (and "
      "KESTO_ENVIRONMENT) in the environment or in ./.env; `kesto-admin list-projects` lists the registered ones.\n";
  auto defaulted = admin({"graph-check"});
  EXPECT_NE(defaulted.err.find(note), std::string::npos) << defaulted.err;
  auto rebuilt = admin({"rebuild-graph", "--force"});
  EXPECT_NE(rebuilt.err.find(note), std::string::npos) << rebuilt.err;

  testing::write_file(cwd / ".env", "KESTO_PROJECT=payments\n");
  auto named = admin({"graph-check"});
  EXPECT_EQ(named.err.find("No KESTO_PROJECT set"), std::string::npos) << named.err;
  EXPECT_EQ(admin({"graph-check"}, {{"KESTO_PROJECT", "payments"}}).err.find("No KESTO_PROJECT set"),
            std::string::npos);
}

TEST_F(GraphCheck, UnregisteredProjectUsesItsDerivedIdAndWarns) {
  auto r = admin({"graph-check"}, {{"KESTO_PROJECT", "ledger"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Project 'ledger' not registered yet. Using ephemeral id="), std::string::npos) << r.err;
  EXPECT_FALSE(json::parse(r.out)["db_path"].get<std::string>().starts_with(graph_dir.string()));
  EXPECT_FALSE(stdfs::exists(graph_dir));
}

}  // namespace
}  // namespace kesto
