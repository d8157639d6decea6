// rebuild-graph and reindex killed (SIGKILL, as kill -9) at each named moment of their work:
// what is left is the old state or the new one, and the user's next ordinary command makes the
// store whole again.

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/maintenance_home.hpp"
#include "kesto/core/kill_point.hpp"
#include "support/stdio_session.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

constexpr int kKilled = -9;

class InterruptedMaintenance : public testing::MaintenanceHomeTest {
 protected:
  void expect_whole_graph() {
    EXPECT_TRUE(has_node("US-1042"));
    EXPECT_TRUE(has_node("BUG-101"));
    EXPECT_TRUE(has_node("FILE-src/export.py"));
  }

  void expect_whole_collections() {
    for (const char* collection : {"001_dev_specs", "001_dev_bug_memory", "001_dev_devops"}) {
      EXPECT_FALSE(listed_documents(collection).empty()) << collection;
      EXPECT_TRUE(missing_documents(collection).empty()) << collection;
    }
    EXPECT_FALSE(stdfs::exists(store / "reindex_pending.json"));
  }
};

TEST_F(InterruptedMaintenance, RebuildGraphKilledAtAnyMomentLeavesAWholeGraph) {
  ingest_corpus();
  for (const char* point :
       {"rebuild-graph:sources-read", "rebuild-graph:axis-fed", "rebuild-graph:before-swap", "rebuild-graph:swapped"}) {
    SCOPED_TRACE(point);
    auto killed = admin({"rebuild-graph", "--force"}, {{KILL_POINT_ENV, point}});
    ASSERT_EQ(killed.exit_code, kKilled) << killed.err;
    expect_whole_graph();

    auto next = ingest({"specs", "--path", (corpus / "specs").string()});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    expect_whole_graph();

    auto rebuilt = admin({"rebuild-graph", "--force"});
    ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
    expect_whole_graph();
    EXPECT_FALSE(stdfs::exists(graph_dir.string() + ".rebuild"));
  }
}

TEST_F(InterruptedMaintenance, ReindexKilledAtAnyMomentIsFinishedByTheNextIngest) {
  // Enough stories that the specs collection is refilled in more than one slice.
  for (int i = 0; i < 70; ++i) {
    const std::string id = "US-" + std::to_string(3000 + i);
    write_file(corpus / "specs/stories" / (id + ".md"),
               "---\nid: " + id + "\ntitle: Schließfach " + std::to_string(i) +
                   "\nlifecycle: implemented\n---\n## User Story\nAs a courier I want locker " + std::to_string(i) +
                   " reserved for 24 hours so that the parcel waits for its owner.\n");
  }
  ingest_corpus();
  for (const char* point : {"reindex:before-drop", "reindex:dropped", "reindex:mid-axis", "reindex:between-axes"}) {
    SCOPED_TRACE(point);
    auto killed = admin({"reindex", "--force"}, {{KILL_POINT_ENV, point}});
    ASSERT_EQ(killed.exit_code, kKilled) << killed.err;
    for (const char* axis : {"specs", "bugs", "devops"}) {
      auto next = ingest({axis, "--path", (corpus / axis).string()});
      ASSERT_EQ(next.exit_code, 0) << axis << ": " << next.err;
    }
    expect_whole_collections();
  }

  // A reindex after a killed one says so and rebuilds everything itself.
  auto killed = admin({"reindex", "--force"}, {{KILL_POINT_ENV, "reindex:mid-axis"}});
  ASSERT_EQ(killed.exit_code, kKilled) << killed.err;
  auto again = admin({"reindex", "--force"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("An earlier reindex of tidewater/dev was interrupted; this one rebuilds the collections "
                           "whole."),
            std::string::npos)
      << again.err;
  expect_whole_collections();
}

TEST_F(InterruptedMaintenance, TheServerSaysWhenItAnswersFromACollectionAReindexLeftHalfFilled) {
  ingest_corpus();
  auto killed = admin({"reindex", "--force"}, {{KILL_POINT_ENV, "reindex:dropped"}});
  ASSERT_EQ(killed.exit_code, kKilled) << killed.err;
  auto ask = [&] {
    const auto served = testing::serve_stdio(
        env, cwd,
        testing::stdio_session("interrupted-maintenance",
                               {testing::tool_call(2, "query_specs", Value{{"question", "nightly CSV export"}}),
                                testing::tool_call(3, "get_bug", Value{{"bug_id", "BUG-101"}}),
                                testing::tool_call(4, "query_code", Value{{"question", "export"}})}));
    return testing::replies_by_id(served.out);
  };
  auto replies = ask();
  for (int id : {2, 3}) {
    ASSERT_TRUE(replies.count(id));
    const Value& answer = replies[id]["result"]["structuredContent"];
    ASSERT_TRUE(answer.contains("reindex_pending")) << answer.dump();
    EXPECT_NE(answer["reindex_pending"].get<std::string>().find("was stopped before it refilled the collection, so "
                                                                "this answer may miss documents"),
              std::string::npos);
  }
  EXPECT_FALSE(replies[4]["result"]["structuredContent"].contains("reindex_pending")) << "code is never reindexed";

  for (const char* axis : {"specs", "bugs", "devops"}) {
    ASSERT_EQ(ingest({axis, "--path", (corpus / axis).string()}).exit_code, 0) << axis;
  }
  replies = ask();
  for (int id : {2, 3}) EXPECT_FALSE(replies[id]["result"]["structuredContent"].contains("reindex_pending"));
}

TEST_F(InterruptedMaintenance, ABootRebuildThatIsKilledKeepsTheGraph) {
  ingest_corpus();
  const char* path = std::getenv("PATH");
  const std::string search = std::string(KESTO_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
  // The container stopped while its rebuild was about to put the new graph in place.
  auto stopped =
      run_program(KESTO_BIN_DIR "/kesto-boot", {"true"},
                  {{"KESTO_BOOT_REBUILD_GRAPH", "1"}, {KILL_POINT_ENV, "rebuild-graph:before-swap"}, {"PATH", search}});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  expect_whole_graph();

  // The rebuild's time limit ran out.
  auto late = run_program(KESTO_BIN_DIR "/kesto-boot", {"true"},
                          {{"KESTO_BOOT_REBUILD_GRAPH", "1"}, {"KESTO_BOOT_GRAPH_TIMEOUT", "0"}, {"PATH", search}});
  EXPECT_EQ(late.exit_code, 0) << late.err;
  EXPECT_NE(late.err.find("kesto-boot: graph rebuild skipped ("), std::string::npos) << late.err;
  expect_whole_graph();
}

}  // namespace
}  // namespace kesto
