// rebuild-graph when a step fails or an axis cannot be read: a graph built on a disk that fills
// is thrown away and the live graph stays, with a non-zero exit naming the step; an axis whose
// sources are gone keeps its nodes and edges (through kesto-admin and through the boot
// wrapper), unless the operator lets them go.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "admin/maintenance_home.hpp"
#include "support/small_disk.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

class RebuildGraphFailures : public testing::MaintenanceHomeTest {
 protected:
  std::int64_t total_edges() {
    graph::SqliteGraphStore g(graph_dir, true);
    return g.stats()["total_edges"].get<std::int64_t>();
  }

  std::uintmax_t graph_bytes() {
    std::uintmax_t bytes = 0;
    for (const auto& entry : stdfs::directory_iterator(graph_dir)) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
  }

  process::RunResult boot_rebuild(const process::Environment& extra = {}) {
    const char* path = std::getenv("PATH");
    process::Environment vars{{"KESTO_BOOT_REBUILD_GRAPH", "1"},
                              {"PATH", std::string(KESTO_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")}};
    for (const auto& [name, value] : extra) vars[name] = value;
    return run_program(KESTO_BIN_DIR "/kesto-boot", {"true"}, vars);
  }
};

TEST_F(RebuildGraphFailures, AFailedBuildOnAFullDiskIsThrownAwayAndTheGraphStays) {
  // The graph lives on a small disk of its own, which the rebuild fills.
  testing::SmallDisk disk(store / "graph", "32m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  for (int i = 0; i < 900; ++i) {
    const std::string id = "US-" + std::to_string(4000 + i);
    write_file(corpus / "specs/stories" / (id + ".md"),
               "---\nid: " + id + "\ntitle: Lieferfenster " + std::to_string(i) + " für Großkunden\nepic: EPIC-" +
                   std::to_string(i % 40) +
                   "\nlifecycle: implemented\n---\n## User Story\nAs a dispatcher I want "
                   "window " +
                   std::to_string(i) + " booked so that the truck waits (US-" + std::to_string(4000 + (i + 1) % 900) +
                   ", ADR-007, BUG-" + std::to_string(2000 + i) + ").\n");
  }
  ingest_corpus();
  const std::int64_t nodes = total_nodes();
  const std::int64_t edges = total_edges();
  ASSERT_GT(nodes, 900);
  ASSERT_TRUE(disk.fill(graph_bytes() / 4));

  auto failed = admin({"rebuild-graph", "--force"});
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_NE(failed.err.find("Rebuild failed while feeding the graph of "), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("the new graph is discarded and the graph at " + graph_dir.string() + " stays as it was"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.err.find("Rebuild complete"), std::string::npos) << failed.err;
  EXPECT_FALSE(stdfs::exists(graph_dir.string() + ".rebuild"));
  EXPECT_EQ(total_nodes(), nodes);
  EXPECT_EQ(total_edges(), edges);
  EXPECT_TRUE(has_node("US-4899"));
  EXPECT_TRUE(has_node("FILE-src/export.py"));
  auto check = admin({"graph-check"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("\"total_nodes\": " + std::to_string(nodes)), std::string::npos) << check.out;

  // Once there is room again, the rebuild goes through.
  stdfs::remove(store / "graph" / "ballast");
  auto rebuilt = admin({"rebuild-graph", "--force"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  EXPECT_EQ(total_nodes(), nodes);
}

TEST_F(RebuildGraphFailures, AnAxisWhoseSourcesAreGoneKeepsItsGraph) {
  ingest_corpus();
  const std::int64_t nodes = total_nodes();
  const std::int64_t edges = total_edges();
  ASSERT_TRUE(has_node("BUG-101"));
  // The folder the bugs were ingested from is gone; every other axis can be read.
  stdfs::remove_all(corpus / "bugs");
  write_file(corpus / "specs/stories/US-1043.md",
             "---\nid: US-1043\ntitle: Export für Österreich\nlifecycle: proposed\n---\n## User Story\nAs an operator "
             "I want the export in euros (US-1042).\n");
  ASSERT_EQ(ingest({"specs", "--path", (corpus / "specs").string()}).exit_code, 0);

  struct Case {
    const char* name;
    bool through_boot;
    bool drop;
  };
  for (const Case& c :
       {Case{"kesto-admin", false, false}, Case{"kesto-boot", true, false}, Case{"--drop-unreadable", false, true}}) {
    SCOPED_TRACE(c.name);
    process::RunResult r;
    if (c.through_boot) {
      r = boot_rebuild();
    } else if (c.drop) {
      r = admin({"rebuild-graph", "--force", "--drop-unreadable"});
    } else {
      r = admin({"rebuild-graph", "--force"});
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_node("US-1042"));
    EXPECT_TRUE(has_node("US-1043"));
    EXPECT_TRUE(has_node("FILE-src/export.py"));
    if (c.drop) {
      EXPECT_NE(r.err.find("[drop] bugs: its sources cannot be read"), std::string::npos) << r.err;
      EXPECT_FALSE(has_node("BUG-101"));
    } else {
      EXPECT_NE(r.err.find("[keep] bugs: its sources cannot be read, so its "), std::string::npos) << r.err;
      EXPECT_TRUE(has_node("BUG-101"));
      EXPECT_EQ(total_nodes(), nodes + 1);
      EXPECT_GE(total_edges(), edges);
    }
  }
}

}  // namespace
}  // namespace kesto
