// flush, reset and rollback with snapshots on, against Azurite's blob service: what an operator
// clears is backed up, and a rollback brings the cleared rows back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "admin/admin_home.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/azurite.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::Azurite;
using testing::write_file;

class ZoneSnapshots : public testing::AzuriteSuite<Azurite::Service::Blob, testing::AdminHomeTest> {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    if (azurite_missing()) return;
    env["KESTO_BUGS_SOURCE_DIR"] = KESTO_TEST_FIXTURES "/ingestion/bugs";
    env["KESTO_SNAPSHOT_ENABLED"] = "1";
    env["KESTO_SNAPSHOT_CONNECTION_STRING"] = service->connection_string();
    // A container of this test's own, so the cases see no blob of another.
    env["KESTO_SNAPSHOT_CONTAINER"] = "admin-" + testing::random_hex(6);
    write_file(cwd / "assets/specs-source/stories/US-1042.md",
               "---\nid: US-1042\ntitle: Nächtlicher Export\nlifecycle: implemented\n---\n"
               "## User Story\nAs an operator I want the nightly CSV export so that finance can reconcile.\n");
    for (const char* axis : {"specs", "bugs"}) {
      auto r = ingest({axis, "--project", "payments", "--full", "--yes"});
      ASSERT_EQ(r.exit_code, 0) << axis << ": " << r.err;
    }
  }

  std::int64_t rows(const std::string& collection) {
    return stores::LanceStore::open_existing(store, collection)->count_rows();
  }
};

TEST_F(ZoneSnapshots, AFlushedZoneIsBackedUpAndRolledBack) {
  const std::int64_t bugs = rows("001_dev_bug_memory");
  ASSERT_GT(bugs, 0);

  auto flushed = admin({"flush", "payments", "--axis", "bugs"});
  ASSERT_EQ(flushed.exit_code, 0) << flushed.err;
  EXPECT_EQ(flushed.out, "Flushed zone(s) for payments/dev: bugs\n");
  EXPECT_EQ(rows("001_dev_bug_memory"), 0);

  auto back = admin({"rollback", "payments", "--zone", "bugs"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "Rolled back zone 'bugs' to its previous version.\n");
  EXPECT_EQ(rows("001_dev_bug_memory"), bugs);

  // A second rollback undoes the first.
  auto again = admin({"rollback", "payments", "--zone", "bugs"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(rows("001_dev_bug_memory"), 0);
}

TEST_F(ZoneSnapshots, AResetProjectComesBackZoneByZone) {
  const std::int64_t specs = rows("001_dev_specs");
  auto reset = admin({"reset", "payments", "--confirm"});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reset.out, "Reset project 'payments': cleared specs, bugs, devops, graph.\n");

  auto back = admin({"rollback", "payments", "--zone", "specs"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(rows("001_dev_specs"), specs);
}

TEST_F(ZoneSnapshots, AFailedBackupIsNamedAndTheLiveZoneIsStillCleared) {
  auto flushed = admin({"flush", "payments", "--axis", "bugs"},
                       {{"KESTO_SNAPSHOT_CONNECTION_STRING", service->connection_string("d3Jvbmcta2V5")}});
  ASSERT_EQ(flushed.exit_code, 0) << flushed.err;
  EXPECT_EQ(flushed.out, "Flushed zone(s) for payments/dev: bugs (snapshot backup failed — cleared live only)\n");
  EXPECT_EQ(rows("001_dev_bug_memory"), 0);
  EXPECT_EQ(flushed.err.find("d3Jvbmcta2V5"), std::string::npos) << flushed.err;
}

TEST_F(ZoneSnapshots, ARollbackWithoutAPreviousVersionExitsTwo) {
  auto r = admin({"rollback", "payments", "--zone", "devops"}, {{"KESTO_SNAPSHOT_CONTAINER", "empty-container"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rollback failed: zone 'devops' has no previous version to roll back to\n");
}

// Zone snapshots hold the default pipeline's collections. Under the other one, a run that backs
// up several zones says once which of them it cannot cover, whatever the number of zones.
TEST_F(ZoneSnapshots, UnderTheOtherPipelineARunSaysOnceWhatItCannotBackUp) {
  env["KESTO_PIPELINE"] = "llamaindex";
  const std::string told = "zone snapshots hold the default pipeline's collections";
  auto times = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find(told); at != std::string::npos; at = text.find(told, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string name;
    std::function<process::RunResult()> run;
  };
  const std::vector<Case> cases{
      {"ingest, every zone",
       [&] {
         return ingest({"specs", "--project", "payments", "--full", "--yes"});
       }},
      {"flush with the graph",
       [&] {
         return admin({"flush", "payments", "--axis", "bugs", "--with-graph"});
       }},
      {"reset",
       [&] {
         return admin({"reset", "payments", "--confirm"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(times(r.err), 1u) << r.err;
  }
}

}  // namespace
}  // namespace kesto
