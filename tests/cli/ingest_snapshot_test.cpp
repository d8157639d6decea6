// The snapshot backup after a kesto-ingest run: it copies the zones of the project the command
// line names, and a backup that fails leaves the run's exit code alone.

#include <gtest/gtest.h>

#include <string>

#include "kesto/snapshots/blob_store.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "support/azurite.hpp"
#include "support/ingest_home.hpp"

namespace kesto {
namespace {

using testing::write_file;

class IngestSnapshot : public testing::IngestHomeTest {
 protected:
  std::filesystem::path specs = root / "corpus" / "specs";

  void SetUp() override {
    testing::IngestHomeTest::SetUp();
    write_file(specs / "stories" / "US-1042.md",
               "---\nid: US-1042\ntitle: Offline sync for field inspections\nlifecycle: implemented\n---\n"
               "# Offline sync\n\nInspections recorded in a tunnel are kept and sent once the link is back "
               "(see ADR-007).\n");
    write_file(specs / "adrs" / "ADR-007.md",
               "---\nid: ADR-007\ntitle: Outbox keeps the order\nlifecycle: accepted\n---\n"
               "# Décision\n\nLa file « outbox » garde l'ordre des inspections — US-1042.\n");
  }
};

TEST_F(IngestSnapshot, FailedBackupLeavesTheExitCode) {
  auto r = ingest({"specs", "--path", specs.string(), "--project", "field-app", "--full", "--yes"},
                  {{"KESTO_SNAPSHOT_ENABLED", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("snapshot: backup failed (Snapshots enabled but neither KESTO_SNAPSHOT_CONNECTION_STRING nor "
                       "KESTO_SNAPSHOT_ACCOUNT_URL is set.) \u2014 local state unaffected."),
            std::string::npos)
      << r.err;
}

TEST_F(IngestSnapshot, BackupCopiesTheZonesOfTheNamedProject) {
  testing::Azurite service(testing::Azurite::Service::Blob);
  if (!service.installed()) GTEST_SKIP() << "the npm test peers (Azurite) are not installed";
  ASSERT_TRUE(service.ready()) << service.log();
  const process::Environment snapshots{{"KESTO_SNAPSHOT_ENABLED", "yes"},
                                       {"KESTO_SNAPSHOT_CONNECTION_STRING", service.connection_string()},
                                       {"KESTO_SNAPSHOT_CONTAINER", "field-snapshots"}};
  auto r = ingest({"specs", "--path", specs.string(), "--project", "field-app", "--env", "qa1", "--full", "--yes"},
                  snapshots);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("snapshot: backed up zone meta ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("snapshot: backed up zone specs ("), std::string::npos) << r.err;

  snapshots::SnapshotConfig config;
  config.enabled = true;
  config.container = "field-snapshots";
  config.prefix = "field-app/qa1";
  config.connection_string = service.connection_string();
  auto container = snapshots::open_container(config);
  EXPECT_EQ(container->get("field-app/qa1/zones/meta/current.tgz"), testing::read_file(store / "projects.json"));
  auto manifest = snapshots::parse_manifest(container->get("field-app/qa1/zones/specs/manifest.json"));
  ASSERT_TRUE(manifest.current);
  EXPECT_GT(manifest.current->bytes, 20u);
}

}  // namespace
}  // namespace kesto
