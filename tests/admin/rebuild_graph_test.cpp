// rebuild-graph through the real program: the project's graph files deleted and the graph fed
// again from the configured source folders, with its confirmation on a terminal.

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/admin_home.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/stores/vector_engine.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class RebuildGraph : public testing::AdminHomeTest {
 protected:
  stdfs::path graph_dir = store / "graph" / "001";

  void SetUp() override {
    AdminHomeTest::SetUp();
    env["KESTO_PROJECT"] = "payments";
    write_registry({{"payments", "001", "2026-03-02T09:15:00Z", {"dev"}}});
    // An old graph with a node no source declares any more.
    graph::SqliteGraphStore old(graph_dir);
    old.upsert_nodes({GraphNode("US-0001", "Spec", "Retired story")});
  }

  void write_specs() {
    write_file(cwd / "assets/specs-source/stories/US-1042.md",
               "---\nid: US-1042\ntitle: Nächtlicher Export\nlifecycle: implemented\nepic: EP-12\n---\n"
               "## User Story\nAs an operator I want the nightly CSV export so that finance can reconcile.\n");
    write_file(cwd / "assets/specs-source/adrs/ADR-007.md",
               "---\nid: ADR-007\ntitle: Round half even\n---\n## Decision\nRound half even, see US-1042.\n");
  }

  bool has_node(const std::string& id) {
    graph::SqliteGraphStore g(graph_dir, true);
    auto [nodes, edges] = g.subgraph(id, 1);
    return std::any_of(nodes.begin(), nodes.end(), [&](const GraphNode& n) { return n.id() == id; });
  }
};

TEST_F(RebuildGraph, DisabledGraphLayerIsRefused) {
  auto r = admin({"rebuild-graph", "--force"}, {{"KESTO_GRAPH_ENABLED", "0"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Graph layer is disabled (KESTO_GRAPH_ENABLED=false). Nothing to rebuild.\n");
  EXPECT_TRUE(has_node("US-0001"));
}

TEST_F(RebuildGraph, NoSourcesLeavesTheGraphAsItIs) {
  auto r = admin({"rebuild-graph", "--force"});
  ASSERT_EQ(r.exit_code, 2) << r.err;
  // Each skip names the setting that points the axis at its folder.
  EXPECT_NE(r.err.find("[skip] specs: source dir not found (./assets/specs-source)\n"
                       "[skip] specs: set KESTO_SPECS_SOURCE_DIR to the folder to read.\n"
                       "[skip] bugs: source dir not found (./assets/bugs-source)\n"
                       "[skip] bugs: set KESTO_BUGS_SOURCE_DIR to the folder to read.\n"
                       "[skip] devops: source dir not found (./assets/devops-source)\n"
                       "[skip] devops: set KESTO_DEVOPS_SOURCE_DIR to the folder to read.\n"
                       "[skip] code: source dir not found (./assets/code-source)\n"
                       "[skip] code: set KESTO_CODE_SOURCE_DIR to the folder to read.\n"
                       "No source of any axis can be read, so the graph cannot be rebuilt; it is left as it is."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(has_node("US-0001"));
}

TEST_F(RebuildGraph, AnAxisWithoutSourcesIsRebuiltEmpty) {
  stdfs::create_directories(cwd / "assets/code-source");
  auto r = admin({"rebuild-graph", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[code] graph extracted from 0 file(s)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Rebuild complete: 0 nodes, 0 edges across types []\n"), std::string::npos) << r.err;
  EXPECT_FALSE(has_node("US-0001"));
}

TEST_F(RebuildGraph, DeletesTheGraphFilesKeepsSubfoldersAndFeedsEveryAxis) {
  write_file(graph_dir / "graph.db-wal", "");
  write_file(graph_dir / "graph.db-shm", "");
  write_file(graph_dir / "exports" / "keep.json", "{}");
  write_specs();
  for (int i = 0; i < 450; ++i) {
    write_file(cwd / "assets/code-source/pkg" / ("mod_" + std::to_string(1000 + i) + ".py"),
               "def handler_" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
  }
  auto r = admin({"rebuild-graph"}, {{"KESTO_BUGS_SOURCE_DIR", KESTO_TEST_FIXTURES "/ingestion/bugs"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "no prompt without a terminal";
  EXPECT_NE(r.err.find("Cleared graph dir: 3 file(s) removed from " + graph_dir.string() + "\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(stdfs::exists(graph_dir / "exports" / "keep.json"));
  EXPECT_NE(r.err.find("Graph (specs): "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Graph (bugs): "), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "Graph (code): "), 3u) << r.err;
  EXPECT_NE(r.err.find("from 200 doc(s)"), std::string::npos);
  EXPECT_NE(r.err.find("from 50 doc(s)"), std::string::npos);
  EXPECT_NE(r.err.find("[code] graph extracted from 450 file(s)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Rebuild complete: "), std::string::npos);
  EXPECT_NE(r.err.find("across types ['"), std::string::npos) << r.err;
  EXPECT_TRUE(has_node("US-1042"));
  EXPECT_TRUE(has_node("ADR-007"));
  EXPECT_FALSE(has_node("US-0001"));
  // The vector store is not touched.
  stores::vectordb::Database db(store, stores::vectordb::OpenMode::existing);
  EXPECT_TRUE(db.table_names().empty());
}

TEST_F(RebuildGraph, ExactBatchesAndALoaderFailureOfOneAxis) {
  for (int i = 0; i < 400; ++i) {
    write_file(cwd / "code" / ("m" + std::to_string(i) + ".py"), "def f" + std::to_string(i) + "():\n    pass\n");
  }
  write_file(cwd / "specs.md", "not a folder");
  auto r = admin({"rebuild-graph", "--force"}, {{"KESTO_SPECS_SOURCE_DIR", "specs.md"},
                                                {"KESTO_BUGS_SOURCE_DIR", KESTO_TEST_FIXTURES "/ingestion/bugs"},
                                                {"KESTO_CODE_SOURCE_DIR", "code"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[skip] specs: loader failed (specs source not found: specs.md)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Graph (bugs): "), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "Graph (code): "), 2u) << r.err;
  EXPECT_NE(r.err.find("[code] graph extracted from 400 file(s)\n"), std::string::npos) << r.err;

  stdfs::create_directories(cwd / "empty-code");
  auto empty = admin({"rebuild-graph", "--force"}, {{"KESTO_CODE_SOURCE_DIR", "empty-code"}});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(count_of(empty.err, "Graph (code): "), 0u);
  EXPECT_NE(empty.err.find("[code] graph extracted from 0 file(s)\n"), std::string::npos) << empty.err;
}

TEST_F(RebuildGraph, TerminalConfirmation) {
  write_specs();
  auto declined = admin_on_terminal({"rebuild-graph"}, "n\n");
  EXPECT_EQ(declined.exit_code, 0) << declined.out;
  EXPECT_NE(declined.out.find("About to delete and rebuild the graph at:\r\n  " + graph_dir.string() +
                              "\r\nThis drops the graph DB and re-extracts every document from the configured source "
                              "folders.\r\nProceed? [y/N] "),
            std::string::npos)
      << declined.out;
  EXPECT_NE(declined.out.find("Aborted."), std::string::npos) << declined.out;
  EXPECT_TRUE(has_node("US-0001"));

  auto empty = admin_on_terminal({"rebuild-graph"}, "\n");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_NE(empty.out.find("Aborted."), std::string::npos) << empty.out;
  EXPECT_TRUE(has_node("US-0001"));

  auto closed = admin_on_terminal({"rebuild-graph"}, "\x04");
  EXPECT_EQ(closed.exit_code, 1) << closed.out;
  EXPECT_TRUE(has_node("US-0001"));

  auto yes = admin_on_terminal({"rebuild-graph"}, "  YES \n");
  EXPECT_EQ(yes.exit_code, 0) << yes.out;
  EXPECT_NE(yes.out.find("Rebuild complete: "), std::string::npos) << yes.out;
  EXPECT_TRUE(has_node("US-1042"));
  EXPECT_FALSE(has_node("US-0001"));
}

}  // namespace
}  // namespace kesto
