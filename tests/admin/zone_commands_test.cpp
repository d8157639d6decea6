// drop-project, flush, reset and rollback through the real program, on a store that the real
// kesto-ingest filled.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "admin/admin_home.hpp"
#include "kesto/admin/commands.hpp"
#include "kesto/core/text.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/factory.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

class ZoneCommands : public testing::AdminHomeTest {
 protected:
  void SetUp() override {
    AdminHomeTest::SetUp();
    env["KESTO_BUGS_SOURCE_DIR"] = KESTO_TEST_FIXTURES "/ingestion/bugs";
    env["KESTO_DEVOPS_SOURCE_DIR"] = KESTO_TEST_FIXTURES "/ingestion/devops";
    write_file(cwd / "assets/specs-source/stories/US-1042.md",
               "---\nid: US-1042\ntitle: Nächtlicher Export\nlifecycle: implemented\n---\n"
               "## User Story\nAs an operator I want the nightly CSV export so that finance can reconcile.\n");
    write_file(cwd / "assets/code-source/export.py", "def export_csv(rows):\n    return ','.join(rows)\n");
  }

  void ingest_all(const std::string& project, const std::string& environment = "dev") {
    for (const char* axis : {"specs", "bugs", "devops", "code"}) {
      auto r = ingest({axis, "--project", project, "--env", environment, "--full", "--yes"});
      ASSERT_EQ(r.exit_code, 0) << axis << ": " << r.err;
    }
  }

  std::vector<std::string> tables() {
    return stores::vectordb::Database(store, stores::vectordb::OpenMode::existing).table_names();
  }

  std::int64_t rows(const std::string& collection) {
    return stores::LanceStore::open_existing(store, collection)->count_rows();
  }

  Value projects() { return json::parse(read_file(store / "projects.json"))["projects"]; }
};

TEST_F(ZoneCommands, DropProjectLeavesNothingUnderItsId) {
  ingest_all("payments");
  ingest_all("payments", "prd");
  ASSERT_TRUE(stdfs::exists(store / "graph" / "001" / "graph.db"));
  // Used in an environment the record does not list.
  auto other = admin({"reindex", "--project", "payments", "--env", "sprint-42", "--force"});
  ASSERT_EQ(other.exit_code, 0) << other.err;

  auto r = admin({"drop-project", "payments"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The listed environment first, then what lies under the id in any other.
  EXPECT_EQ(r.out.rfind("Dropped 12 collection(s):\n"
                        "  - 001_dev_specs\n"
                        "  - 001_dev_bug_memory\n"
                        "  - 001_dev_devops\n"
                        "  - 001_dev_code\n"
                        "  - 001_prd_bug_memory\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  - 001_prd_specs\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  - 001_sprint-42_specs\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Removed graph directory " + (store / "graph" / "001").string() + ".\n"), std::string::npos);
  EXPECT_TRUE(tables().empty()) << text::join(tables(), ",");
  EXPECT_FALSE(stdfs::exists(store / "graph" / "001"));
  EXPECT_FALSE(projects().contains("payments"));
  const std::string record = read_file(store / "embeddings.json");
  EXPECT_EQ(record.find("001_"), std::string::npos) << record;
  for (const auto& entry : stdfs::directory_iterator(store)) {
    EXPECT_EQ(entry.path().filename().string().find("manifest_001_"), std::string::npos) << entry.path();
  }

  // The next project is given the same id and starts with nothing of the old one.
  auto fresh = ingest({"code", "--project", "ledger"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(projects()["ledger"]["id"], "001");
  EXPECT_EQ(rows("001_dev_specs"), 0);
  EXPECT_GT(rows("001_dev_code"), 0) << "a full first ingest, not 'up to date': " << fresh.err;
  auto check = admin({"graph-check"}, {{"KESTO_PROJECT", "ledger"}});
  EXPECT_EQ(json::parse(check.out)["nodes_by_type"].contains("Spec"), false) << check.out;
}

// The alternative pipeline keeps a collection in a table named exactly by it; dropping the
// project takes those too, in a listed environment and in any other.
TEST_F(ZoneCommands, DropProjectTakesTheAlternativePipelinesTablesToo) {
  ingest_all("payments");
  env["KESTO_PIPELINE"] = "llamaindex";
  for (const char* environment : {"dev", "sprint-42"}) {
    auto r = ingest({"specs", "--project", "payments", "--env", environment, "--full", "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  env.erase("KESTO_PIPELINE");
  const auto before = tables();
  ASSERT_NE(std::find(before.begin(), before.end(), "001_dev_specs"), before.end()) << text::join(before, ",");
  ASSERT_NE(std::find(before.begin(), before.end(), "001_sprint-42_specs"), before.end()) << text::join(before, ",");

  auto r = admin({"drop-project", "payments"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(tables().empty()) << text::join(tables(), ",");
  EXPECT_NE(r.out.find("  - 001_sprint-42_specs\n"), std::string::npos) << r.out;
  // A collection held by both pipelines is one collection.
  EXPECT_EQ(r.out.find("  - 001_dev_specs\n"), r.out.rfind("  - 001_dev_specs\n")) << r.out;
}

// Under the other pipeline, flush and reset clear its own tables when snapshots are off, and the
// next ingest of the axis stores the documents again.
TEST_F(ZoneCommands, FlushAndResetUnderTheOtherPipeline) {
  env["KESTO_PIPELINE"] = "llamaindex";
  ingest_all("payments");
  auto has_table = [&](const std::string& name) {
    const auto names = tables();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  ASSERT_TRUE(has_table("001_dev_specs")) << text::join(tables(), ",");

  auto flushed = admin({"flush", "payments", "--axis", "specs"});
  ASSERT_EQ(flushed.exit_code, 0) << flushed.err;
  EXPECT_EQ(flushed.out, "Flushed zone(s) for payments/dev: specs (snapshots disabled — cleared live only)\n");
  EXPECT_FALSE(has_table("001_dev_specs")) << text::join(tables(), ",");
  EXPECT_TRUE(has_table("001_dev_bug_memory"));

  auto again = ingest({"specs", "--project", "payments"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(has_table("001_dev_specs")) << "the next ingest reads the axis again: " << again.err;

  auto reset = admin({"reset", "payments", "--confirm"});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reset.out, "Reset project 'payments': cleared specs, bugs, devops, graph.\n");
  for (const char* name : {"001_dev_specs", "001_dev_bug_memory", "001_dev_devops"}) {
    EXPECT_FALSE(has_table(name)) << name;
  }
}

TEST_F(ZoneCommands, DropOneEnvironmentKeepsTheProject) {
  ingest_all("payments");
  ingest_all("payments", "prd");
  // An environment enters the record only when the project is registered.
  write_registry({{"payments", "001", projects()["payments"]["created"].get<std::string>(), {"dev", "prd"}}});
  auto r = admin({"drop-project", "payments", "--env", "prd"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Dropped 4 collection(s):\n"
            "  - 001_prd_specs\n"
            "  - 001_prd_bug_memory\n"
            "  - 001_prd_devops\n"
            "  - 001_prd_code\n");
  EXPECT_EQ(projects()["payments"]["environments"], Value::array({"dev"}));
  EXPECT_GT(rows("001_dev_specs"), 0);
  EXPECT_TRUE(stdfs::exists(store / "graph" / "001" / "graph.db"));

  // An environment the record does not list: attempted, listed, the record unchanged.
  auto unlisted = admin({"drop-project", "payments", "--env", "col"});
  ASSERT_EQ(unlisted.exit_code, 0) << unlisted.err;
  EXPECT_NE(unlisted.out.find("  - 001_col_specs\n  - 001_col_bug_memory\n"), std::string::npos) << unlisted.out;
  EXPECT_EQ(projects()["payments"]["environments"], Value::array({"dev"}));

  auto last = admin({"drop-project", "payments", "--env", "dev"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_FALSE(projects().contains("payments"));
  EXPECT_TRUE(tables().empty());
  EXPECT_FALSE(stdfs::exists(store / "graph" / "001"));
}

TEST_F(ZoneCommands, DropRefusalsAndARecordWithoutEnvironments) {
  write_registry({{"atlas", "002", "2026-01-12T08:30:00Z", {}}});
  auto unknown = admin({"drop-project", "ledger"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "Project 'ledger' not registered.\n");
  auto empty = admin({"drop-project", "atlas"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "Dropped project 'atlas' from registry (no collections existed).\n");
  EXPECT_FALSE(projects().contains("atlas"));
}

TEST_F(ZoneCommands, FlushClearsOneZoneOfARegisteredProjectOnly) {
  // payments holds the id that an unregistered "ledger" would be derived to.
  const std::string id = system::ephemeral_id("ledger");
  write_registry({{"payments", id, "2026-03-02T09:15:00Z", {"dev"}}});
  ingest_all("payments");
  const std::int64_t specs_rows = rows(id + "_dev_specs");
  ASSERT_GT(specs_rows, 0);

  auto foreign = admin({"flush", "ledger", "--axis", "specs", "--with-graph"});
  EXPECT_EQ(foreign.exit_code, 2);
  EXPECT_EQ(foreign.err, "Project 'ledger' not registered.\n");
  EXPECT_EQ(rows(id + "_dev_specs"), specs_rows);
  EXPECT_TRUE(stdfs::exists(store / "graph" / id / "graph.db"));

  auto r = admin({"flush", "payments", "--axis", "bugs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Flushed zone(s) for payments/dev: bugs (snapshots disabled — cleared live only)\n");
  EXPECT_EQ(rows(id + "_dev_bug_memory"), 0);
  EXPECT_EQ(rows(id + "_dev_specs"), specs_rows);
  EXPECT_TRUE(stdfs::exists(store / "graph" / id / "graph.db"));

  auto graph = admin({"flush", "payments", "--axis", "devops", "--with-graph"});
  ASSERT_EQ(graph.exit_code, 0) << graph.err;
  EXPECT_EQ(graph.out, "Flushed zone(s) for payments/dev: devops, graph (snapshots disabled — cleared live only)\n");
  EXPECT_FALSE(stdfs::exists(store / "graph" / id));

  // A zone that has no table yet keeps having none, so its first ingest sets the width.
  auto fresh = admin({"flush", "payments", "--axis", "specs", "--env", "col"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "Flushed zone(s) for payments/col: specs (snapshots disabled — cleared live only)\n");
  const auto names = tables();
  EXPECT_EQ(std::find(names.begin(), names.end(), id + "_col_specs_chunks"), names.end());
}

TEST(FlushSummary, SaysWhyOnlyTheLiveStoreWasCleared) {
  using admin::BackupOutcome;
  EXPECT_EQ(admin::flush_summary("payments", "prd", {"bugs", "graph"}, BackupOutcome::done),
            "Flushed zone(s) for payments/prd: bugs, graph");
  EXPECT_EQ(admin::flush_summary("payments", "prd", {"specs"}, BackupOutcome::disabled),
            "Flushed zone(s) for payments/prd: specs (snapshots disabled — cleared live only)");
  EXPECT_EQ(admin::flush_summary("payments", "prd", {"specs"}, BackupOutcome::failed),
            "Flushed zone(s) for payments/prd: specs (snapshot backup failed — cleared live only)");
}

TEST_F(ZoneCommands, ResetOfAProjectAndOfTheWholeStore) {
  ingest_all("payments");
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"reset", "payments"}, {"reset", "--all"}, {"reset", "--all", "payments"}}) {
    auto r = admin(argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "reset is destructive — re-run with --confirm.\n");
  }
  auto no_slug = admin({"reset", "--confirm", "--env", "dev"});
  EXPECT_EQ(no_slug.exit_code, 2);
  EXPECT_EQ(no_slug.err, "reset needs a project <slug> or --all.\n");
  auto unknown = admin({"reset", "ledger", "--confirm"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "Project 'ledger' not registered.\n");
  EXPECT_GT(rows("001_dev_specs"), 0);

  const std::int64_t code_rows = rows("001_dev_code");
  auto project = admin({"reset", "payments", "--confirm"});
  ASSERT_EQ(project.exit_code, 0) << project.err;
  EXPECT_EQ(project.out, "Reset project 'payments': cleared specs, bugs, devops, graph.\n");
  EXPECT_EQ(rows("001_dev_specs"), 0);
  EXPECT_EQ(rows("001_dev_bug_memory"), 0);
  EXPECT_EQ(rows("001_dev_devops"), 0);
  EXPECT_EQ(rows("001_dev_code"), code_rows);
  EXPECT_FALSE(stdfs::exists(store / "graph" / "001"));
  EXPECT_TRUE(projects().contains("payments"));

  auto all = admin({"reset", "--all", "--confirm", "payments"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "Reset ALL: wiped " + store.string() + " (Blob snapshots left intact).\n");
  EXPECT_FALSE(stdfs::exists(store));
  auto again = admin({"reset", "--all", "--confirm"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, all.out);
}

TEST_F(ZoneCommands, RollbackReportsWhyItCannot) {
  write_registry({{"payments", "001", "2026-03-02T09:15:00Z", {"dev"}}});
  auto off = admin({"rollback", "payments", "--zone", "meta"});
  EXPECT_EQ(off.exit_code, 2);
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(off.err, "rollback failed: snapshots disabled (KESTO_SNAPSHOT_ENABLED not set)\n");
  auto on = admin({"rollback", "payments", "--zone", "specs"}, {{"KESTO_SNAPSHOT_ENABLED", "1"}});
  EXPECT_EQ(on.exit_code, 2);
  EXPECT_EQ(on.err.rfind("rollback failed: ", 0), 0u) << on.err;

  // An unregistered slug would roll back the zone of whichever project holds its derived id.
  for (const char* zone : {"specs", "bugs", "devops", "graph"}) {
    auto foreign = admin({"rollback", "ledger", "--zone", zone}, {{"KESTO_SNAPSHOT_ENABLED", "1"}});
    EXPECT_EQ(foreign.exit_code, 2) << zone;
    EXPECT_EQ(foreign.out, "") << zone;
    EXPECT_EQ(foreign.err, "Project 'ledger' not registered.\n") << zone;
  }
  // The registry itself comes back whether or not it still names the project.
  auto meta = admin({"rollback", "ledger", "--zone", "meta"});
  EXPECT_EQ(meta.err, "rollback failed: snapshots disabled (KESTO_SNAPSHOT_ENABLED not set)\n");
}

}  // namespace
}  // namespace kesto
