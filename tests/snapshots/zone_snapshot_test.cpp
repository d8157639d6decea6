#include "kesto/snapshots/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/snapshots/dir_archive.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "kesto/snapshots/zone_payload.hpp"
#include "snapshots/zone_fixture.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeBlobs;
using testing::FakeContainer;
using testing::TestRow;

const std::string kSpecsCurrent = "atlas/dev/zones/specs/current.jsonl.gz";
const std::string kSpecsPrevious = "atlas/dev/zones/specs/previous.jsonl.gz";
const std::string kSpecsManifest = "atlas/dev/zones/specs/manifest.json";

class ZoneSnapshot : public testing::ZoneStoreTest {
 protected:
  std::shared_ptr<FakeBlobs> blobs = std::make_shared<FakeBlobs>();
  SnapshotConfig config = [] {
    SnapshotConfig c;
    c.enabled = true;
    c.container = "kesto-snapshots";
    c.prefix = "atlas/dev";
    c.connection_string = "UseDevelopmentStorage=true";
    return c;
  }();
  int opened = 0;

  SnapshotSeam seam() {
    SnapshotSeam s;
    s.open = [this](const SnapshotConfig&) {
      ++opened;
      return std::make_unique<FakeContainer>(blobs);
    };
    s.settings = [this] { return settings; };
    return s;
  }

  bool backup_zones(const std::vector<std::string>& zones) { return backup(zones, config, seam()); }
  bool restore_zones(const std::vector<std::string>& zones) { return restore(zones, config, seam()); }
  bool rollback_zone(const std::string& zone) { return rollback(zone, config, seam()); }

  std::string message_of_rollback(const std::string& zone) {
    return kesto::testing::message_of([&] { rollback_zone(zone); });
  }

  Manifest manifest_of(const std::string& name) { return parse_manifest(blobs->blobs.at(name)); }

  static TestRow row(const std::string& id, float x, const std::string& text) {
    return {id + "::chunk-0", {x, 1.0f - x, 0.5f}, text, Metadata{{"doc_id", id}}};
  }
};

TEST_F(ZoneSnapshot, FirstBackupWritesCurrentAndManifestOnly) {
  kesto::testing::ScopedEnv stamp("KESTO_SNAPSHOT_STAMP", "2026-12-26T21:04:00Z");
  write_rows("specs", {row("US-1042", 0.25f, "Offline sync for field inspections")});
  LogCapture capture(LogLevel::info);
  ASSERT_TRUE(backup_zones({"specs"}));
  const std::string payload = blobs->blobs.at(kSpecsCurrent);
  EXPECT_EQ(blobs->blobs.count(kSpecsPrevious), 0u);
  EXPECT_EQ(blobs->blobs.at(kSpecsManifest), "{\"current\": {\"sha\": \"" + payload_sha(payload) +
                                                 "\", \"bytes\": " + std::to_string(payload.size()) +
                                                 ", \"created\": \"2026-12-26T21:04:00Z\"}, \"previous\": null}");
  EXPECT_EQ(blobs->puts, (std::vector<std::string>{kSpecsCurrent, kSpecsManifest}));
  EXPECT_TRUE(capture.contains("snapshot: backed up zone specs (" + std::to_string(payload.size()) + " bytes)"));

  EXPECT_EQ(message_of_rollback("specs"), "zone 'specs' has no previous version to roll back to");
}

TEST_F(ZoneSnapshot, EveryBackupRotatesAndCarriesTheOldDescription) {
  write_rows("specs", {row("US-1042", 0.25f, "Offline sync v1")});
  {
    kesto::testing::ScopedEnv stamp("KESTO_SNAPSHOT_STAMP", "build-41");
    ASSERT_TRUE(backup_zones({"specs"}));
  }
  const std::string first = blobs->blobs.at(kSpecsCurrent);
  write_rows("specs", {row("US-1043", 0.75f, "Conflict resolution on reconnect")});
  {
    kesto::testing::ScopedEnv stamp("KESTO_SNAPSHOT_STAMP", std::nullopt);
    ASSERT_TRUE(backup_zones({"specs"}));
  }
  const std::string second = blobs->blobs.at(kSpecsCurrent);
  EXPECT_EQ(blobs->blobs.at(kSpecsPrevious), first);
  Manifest m = manifest_of(kSpecsManifest);
  ASSERT_TRUE(m.current && m.previous);
  EXPECT_EQ(m.current->sha, payload_sha(second));
  EXPECT_EQ(m.current->created, "");
  EXPECT_EQ(m.previous->sha, payload_sha(first));
  EXPECT_EQ(m.previous->created, "build-41");
  // The manifest goes up last.
  EXPECT_EQ(blobs->puts.back(), kSpecsManifest);

  // An unchanged zone still rotates: the version before is gone.
  ASSERT_TRUE(backup_zones({"specs"}));
  EXPECT_EQ(testing::gunzip(blobs->blobs.at(kSpecsPrevious)), testing::gunzip(second));
}

TEST_F(ZoneSnapshot, PreviousIsTheServiceCopyOfTheOldCurrentNeverADownload) {
  write_rows("specs", {row("US-1042", 0.25f, "Offline sync v1")});
  ASSERT_TRUE(backup_zones({"specs"}));
  EXPECT_TRUE(blobs->copies.empty());  // nothing to keep yet
  const std::string first = blobs->blobs.at(kSpecsCurrent);
  write_rows("specs", {row("US-1043", 0.75f, "Conflict resolution on reconnect — 再接続")});
  blobs->gets.clear();
  blobs->puts.clear();
  ASSERT_TRUE(backup_zones({"specs"}));
  EXPECT_EQ(blobs->copies, (std::vector<std::string>{kSpecsCurrent + " -> " + kSpecsPrevious}));
  EXPECT_EQ(blobs->gets, (std::vector<std::string>{kSpecsManifest}));
  EXPECT_EQ(blobs->puts, (std::vector<std::string>{kSpecsCurrent, kSpecsManifest}));
  EXPECT_EQ(blobs->blobs.at(kSpecsPrevious), first);

  // A rollback moves the versions between the blobs by copies as well.
  const std::string second = blobs->blobs.at(kSpecsCurrent);
  blobs->copies.clear();
  blobs->puts.clear();
  ASSERT_TRUE(rollback_zone("specs"));
  const std::string aside = "atlas/dev/zones/specs/rollback.jsonl.gz";
  EXPECT_EQ(blobs->copies,
            (std::vector<std::string>{kSpecsCurrent + " -> " + aside, kSpecsPrevious + " -> " + kSpecsCurrent,
                                      aside + " -> " + kSpecsPrevious}));
  EXPECT_EQ(blobs->puts, (std::vector<std::string>{kSpecsManifest}));
  EXPECT_EQ(blobs->blobs.at(kSpecsCurrent), first);
  EXPECT_EQ(blobs->blobs.at(kSpecsPrevious), second);
  EXPECT_EQ(blobs->blobs.count(aside), 0u);
}

TEST_F(ZoneSnapshot, FailedCopyToPreviousMovesNothingElse) {
  write_rows("specs", {row("US-1042", 0.25f, "v1")});
  ASSERT_TRUE(backup_zones({"specs"}));
  const auto before = blobs->blobs;
  write_rows("specs", {row("US-1043", 0.5f, "v2")});
  blobs->failing_puts = {kSpecsPrevious};
  EXPECT_FALSE(backup_zones({"specs"}));
  blobs->failing_puts.clear();
  EXPECT_EQ(blobs->blobs, before);
}

TEST_F(ZoneSnapshot, RollbackTwiceSwapsTheVersionsBack) {
  const std::vector<TestRow> v1 = {row("US-1042", 0.25f, "Offline sync v1")};
  const std::vector<TestRow> v2 = {row("US-1042", 0.25f, "Offline sync v1"),
                                   row("BUG-2291", 0.5f, "Crash when the tunnel drops the link")};
  write_rows("specs", v1);
  ASSERT_TRUE(backup_zones({"specs"}));
  write_rows("specs", v2);
  ASSERT_TRUE(backup_zones({"specs"}));
  const auto before = blobs->blobs;

  LogCapture capture(LogLevel::info);
  EXPECT_TRUE(rollback_zone("specs"));
  EXPECT_EQ(rows_of("specs"), v1);
  EXPECT_EQ(blobs->blobs.at(kSpecsCurrent), before.at(kSpecsPrevious));
  EXPECT_EQ(blobs->blobs.at(kSpecsPrevious), before.at(kSpecsCurrent));
  Manifest m = manifest_of(kSpecsManifest);
  Manifest was = parse_manifest(before.at(kSpecsManifest));
  EXPECT_EQ(m.current->sha, was.previous->sha);
  EXPECT_EQ(m.previous->sha, was.current->sha);
  EXPECT_TRUE(capture.contains("snapshot: rolled back zone specs to previous"));

  EXPECT_TRUE(rollback_zone("specs"));
  EXPECT_EQ(rows_of("specs"), v2);
  EXPECT_EQ(blobs->blobs, before);
}

TEST_F(ZoneSnapshot, RestoreRefusesACurrentTheManifestDoesNotDescribe) {
  write_rows("specs", {row("US-1042", 0.25f, "Offline sync")});
  ASSERT_TRUE(backup_zones({"specs"}));
  // Same length, other bytes: the digest differs.
  std::string& current = blobs->blobs.at(kSpecsCurrent);
  current[current.size() - 9] = static_cast<char>(current[current.size() - 9] ^ 0x01);
  write_rows("specs", {row("BUG-2291", 0.5f, "Local row written after the backup")});
  const auto local = rows_of("specs");

  LogCapture capture(LogLevel::info);
  EXPECT_FALSE(restore_zones({"specs"}));
  EXPECT_TRUE(capture.contains("snapshot: integrity mismatch for zone specs \u2014 skipping."));
  EXPECT_EQ(rows_of("specs"), local);
}

TEST_F(ZoneSnapshot, RestoreWithoutManifestAppliesCurrentUnverified) {
  const std::vector<TestRow> stored = {row("US-1042", 0.25f, "Offline sync")};
  write_rows("specs", stored);
  ASSERT_TRUE(backup_zones({"specs"}));
  blobs->blobs.erase(kSpecsManifest);
  write_rows("specs", {row("BUG-2291", 0.5f, "Only local")});
  LogCapture capture(LogLevel::info);
  EXPECT_TRUE(restore_zones({"specs"}));
  EXPECT_EQ(rows_of("specs"), stored);
  EXPECT_TRUE(capture.contains("snapshot: restored zone specs ("));
}

TEST_F(ZoneSnapshot, RestoreSkipsZonesWithoutCurrentSilently) {
  LogCapture capture(LogLevel::debug);
  EXPECT_FALSE(restore_zones({}));
  EXPECT_TRUE(capture.from("kesto.snapshot").empty());
  EXPECT_EQ(opened, 1);
}

TEST_F(ZoneSnapshot, DisabledDoesNothing) {
  config.enabled = false;
  LogCapture capture(LogLevel::debug);
  EXPECT_FALSE(backup_zones({}));
  EXPECT_FALSE(restore_zones({}));
  EXPECT_EQ(message_of_rollback("specs"), "snapshots disabled (KESTO_SNAPSHOT_ENABLED not set)");
  EXPECT_TRUE(capture.from("kesto.snapshot").empty());
  EXPECT_EQ(opened, 0);
}

TEST_F(ZoneSnapshot, AllZonesInOrderAndEmptyMetaAndGraphSkipped) {
  stdfs::remove(store / "projects.json");
  write_rows("specs", {row("US-1042", 0.25f, "Offline sync")});
  EXPECT_TRUE(backup_zones({}));
  // No registry and no graph folder: their blobs are never touched. The four vector zones go
  // up, an empty collection as the 20-byte payload.
  std::vector<std::string> zones_put;
  for (const auto& name : blobs->puts) {
    if (name.find("/current.") != std::string::npos) zones_put.push_back(name);
  }
  EXPECT_EQ(zones_put, (std::vector<std::string>{
                           "atlas/dev/zones/specs/current.jsonl.gz", "atlas/dev/zones/bugs/current.jsonl.gz",
                           "atlas/dev/zones/devops/current.jsonl.gz", "atlas/dev/zones/code/current.jsonl.gz"}));
  EXPECT_EQ(blobs->blobs.at("atlas/dev/zones/code/current.jsonl.gz").size(), 20u);
}

TEST_F(ZoneSnapshot, MetaAndGraphTravelAndComeBackFirst) {
  const stdfs::path graph = zone_graph_dir(settings);
  stdfs::create_directories(graph);
  kesto::testing::write_file(graph / "graph.db", "SQLite format 3 stand-in");
  write_rows("specs", {row("US-1042", 0.25f, "Offline sync")});
  ASSERT_TRUE(backup_zones({}));
  const auto specs = rows_of("specs");

  // A replaced container starts with an empty disk.
  stdfs::remove_all(store);
  EXPECT_TRUE(restore_zones({}));
  EXPECT_EQ(zone_project_id(settings), "001");
  EXPECT_EQ(rows_of("specs"), specs);
  EXPECT_EQ(kesto::testing::read_file(graph / "graph.db"), "SQLite format 3 stand-in");
}

TEST_F(ZoneSnapshot, RemovedGraphFolderLeavesTheStoredGraph) {
  const stdfs::path graph = zone_graph_dir(settings);
  stdfs::create_directories(graph);
  kesto::testing::write_file(graph / "graph.db", "nodes");
  ASSERT_TRUE(backup_zones({"graph"}));
  const auto stored = blobs->blobs;
  stdfs::remove_all(graph);
  EXPECT_TRUE(backup_zones({"graph"}));
  EXPECT_EQ(blobs->blobs, stored);
  EXPECT_TRUE(restore_zones({"graph"}));
  EXPECT_EQ(kesto::testing::read_file(graph / "graph.db"), "nodes");
}

// The graph folder of a project not in the registry is found under its ephemeral id, which is
// resolved, and warned about, once for the zone.
TEST_F(ZoneSnapshot, UnregisteredProjectsGraphIsWarnedAboutOnce) {
  settings = settings_for("harbor-ops");
  kesto::testing::write_file(zone_graph_dir(settings) / "graph.db", "nodes of harbor-ops");
  LogCapture capture(LogLevel::warning);
  ASSERT_TRUE(backup_zones({"graph"}));
  std::size_t warnings = 0;
  for (const LogRecord& record : capture.records()) {
    if (record.message.find("not registered yet") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(blobs->puts,
            (std::vector<std::string>{"atlas/dev/zones/graph/current.tgz", "atlas/dev/zones/graph/manifest.json"}));
}

TEST_F(ZoneSnapshot, ClearedCollectionIsBackedUpAndRolledBack) {
  const std::vector<TestRow> rows = {row("US-1042", 0.25f, "Offline sync")};
  write_rows("specs", rows);
  ASSERT_TRUE(backup_zones({"specs"}));
  zone_vector_store(settings, "specs")->clear_zone();
  ASSERT_TRUE(backup_zones({"specs"}));
  EXPECT_EQ(blobs->blobs.at(kSpecsCurrent).size(), 20u);
  EXPECT_TRUE(rollback_zone("specs"));
  EXPECT_EQ(rows_of("specs"), rows);
}

// A download that fails for another reason than a missing blob must not be taken for one:
// the good version is never rotated away.
TEST_F(ZoneSnapshot, DownloadErrorEndsTheZonesBackupWithNothingMoved) {
  write_rows("specs", {row("US-1042", 0.25f, "v1")});
  ASSERT_TRUE(backup_zones({"specs"}));
  write_rows("specs", {row("US-1043", 0.5f, "v2")});
  ASSERT_TRUE(backup_zones({"specs"}));
  const auto stored = blobs->blobs;
  write_rows("specs", {row("US-1044", 0.75f, "v3")});

  for (const std::string& failing : {kSpecsCurrent, kSpecsManifest}) {
    blobs->failing_gets = {failing};
    LogCapture capture(LogLevel::error);
    EXPECT_FALSE(backup_zones({"specs", "bugs"})) << failing;
    EXPECT_EQ(blobs->blobs.at(kSpecsCurrent), stored.at(kSpecsCurrent)) << failing;
    EXPECT_EQ(blobs->blobs.at(kSpecsPrevious), stored.at(kSpecsPrevious)) << failing;
    EXPECT_EQ(blobs->blobs.at(kSpecsManifest), stored.at(kSpecsManifest)) << failing;
    EXPECT_TRUE(capture.contains("snapshot: backup of zone specs failed: get " + failing)) << failing;
    // The other zones go on.
    EXPECT_EQ(blobs->blobs.count("atlas/dev/zones/bugs/current.jsonl.gz"), 1u) << failing;
  }
}

TEST_F(ZoneSnapshot, UnreadableManifestStopsTheBackupBeforeAnythingMoves) {
  write_rows("specs", {row("US-1042", 0.25f, "v1")});
  ASSERT_TRUE(backup_zones({"specs"}));
  blobs->blobs[kSpecsManifest] = "<Error>not json</Error>";
  const auto stored = blobs->blobs;
  write_rows("specs", {row("US-1043", 0.5f, "v2")});
  LogCapture capture(LogLevel::error);
  EXPECT_FALSE(backup_zones({"specs"}));
  EXPECT_EQ(blobs->blobs, stored);
  EXPECT_TRUE(capture.contains("snapshot: backup of zone specs failed: "));
  capture.clear();
  EXPECT_FALSE(restore_zones({"specs"}));
  EXPECT_TRUE(capture.contains("snapshot: restore of zone specs failed: "));
  EXPECT_THROW(rollback_zone("specs"), Error);
  EXPECT_EQ(blobs->blobs, stored);
}

TEST_F(ZoneSnapshot, FailedManifestUploadRestoresTheVersionTheManifestNames) {
  const std::vector<TestRow> v1 = {row("US-1042", 0.25f, "v1")};
  write_rows("specs", v1);
  ASSERT_TRUE(backup_zones({"specs"}));
  write_rows("specs", {row("US-1043", 0.5f, "v2")});
  blobs->failing_puts = {kSpecsManifest};
  EXPECT_FALSE(backup_zones({"specs"}));
  blobs->failing_puts.clear();
  // The half backup's payload is current; the version the manifest names went to previous.
  LogCapture capture(LogLevel::warning);
  EXPECT_TRUE(restore_zones({"specs"}));
  EXPECT_EQ(rows_of("specs"), v1);
  EXPECT_TRUE(capture.contains(
      "snapshot: zone specs holds a backup that did not finish; restoring the version its manifest names."));
  // Without that version in the container the zone is refused and stays as it is.
  write_rows("specs", {row("US-1043", 0.5f, "v2")});
  blobs->blobs.erase(kSpecsPrevious);
  const auto local = rows_of("specs");
  EXPECT_FALSE(restore_zones({"specs"}));
  EXPECT_EQ(rows_of("specs"), local);
}

TEST_F(ZoneSnapshot, FailedCurrentUploadKeepsTheLastCompletedBackup) {
  const std::vector<TestRow> v1 = {row("US-1042", 0.25f, "v1")};
  write_rows("specs", v1);
  ASSERT_TRUE(backup_zones({"specs"}));
  write_rows("specs", {row("US-1043", 0.5f, "v2")});
  blobs->failing_puts = {kSpecsCurrent};
  EXPECT_FALSE(backup_zones({"specs"}));
  blobs->failing_puts.clear();
  EXPECT_TRUE(restore_zones({"specs"}));
  EXPECT_EQ(rows_of("specs"), v1);
}

TEST_F(ZoneSnapshot, RollbackWithAFailingDownloadChangesNothing) {
  const std::vector<TestRow> v1 = {row("US-1042", 0.25f, "v1")};
  const std::vector<TestRow> v2 = {row("US-1043", 0.5f, "v2")};
  write_rows("specs", v1);
  ASSERT_TRUE(backup_zones({"specs"}));
  zone_vector_store(settings, "specs")->clear_zone();
  write_rows("specs", v2);
  ASSERT_TRUE(backup_zones({"specs"}));
  const auto stored = blobs->blobs;
  for (const std::string& failing : {kSpecsCurrent, kSpecsManifest}) {
    blobs->failing_gets = {failing};
    EXPECT_THROW(rollback_zone("specs"), BlobError) << failing;
    EXPECT_EQ(blobs->blobs, stored) << failing;
    EXPECT_EQ(rows_of("specs"), v2) << failing;
  }
  blobs->failing_gets = {kSpecsPrevious};
  EXPECT_THROW(rollback_zone("specs"), BlobError);
  EXPECT_EQ(blobs->blobs, stored);
}

TEST_F(ZoneSnapshot, RestoreWithAFailingDownloadKeepsTheLocalZone) {
  write_rows("specs", {row("US-1042", 0.25f, "v1")});
  ASSERT_TRUE(backup_zones({"specs"}));
  write_rows("specs", {row("US-1043", 0.5f, "only local")});
  const auto local = rows_of("specs");
  blobs->failing_gets = {kSpecsManifest};
  LogCapture capture(LogLevel::error);
  EXPECT_FALSE(restore_zones({"specs"}));
  EXPECT_TRUE(capture.contains("snapshot: restore of zone specs failed: get " + kSpecsManifest));
  EXPECT_EQ(rows_of("specs"), local);
}

TEST_F(ZoneSnapshot, ContainerThatCannotBeOpenedFailsTheOperation) {
  SnapshotSeam s = seam();
  s.open = [](const SnapshotConfig&) -> std::unique_ptr<BlobContainer> {
    throw ValueError(
        "Snapshots enabled but neither KESTO_SNAPSHOT_CONNECTION_STRING nor KESTO_SNAPSHOT_ACCOUNT_URL is set.");
  };
  LogCapture capture(LogLevel::error);
  EXPECT_FALSE(backup({}, config, s));
  EXPECT_TRUE(
      capture.contains("snapshot: backup failed (Snapshots enabled but neither "
                       "KESTO_SNAPSHOT_CONNECTION_STRING nor KESTO_SNAPSHOT_ACCOUNT_URL is set.) \u2014 local "
                       "state unaffected."));
  EXPECT_FALSE(restore({}, config, s));
  EXPECT_TRUE(capture.contains(") \u2014 starting with local state."));
  EXPECT_THROW(rollback("specs", config, s), ValueError);
}

TEST_F(ZoneSnapshot, HostileGraphPayloadLeavesTheGraphFolder) {
  const stdfs::path graph = zone_graph_dir(settings);
  stdfs::create_directories(graph);
  kesto::testing::write_file(graph / "graph.db", "local nodes");
  ASSERT_TRUE(backup_zones({"graph"}));
  // A payload of the right manifest but not an archive.
  const std::string bogus = "not an archive at all";
  blobs->blobs["atlas/dev/zones/graph/current.tgz"] = bogus;
  blobs->blobs.erase("atlas/dev/zones/graph/manifest.json");
  EXPECT_FALSE(restore_zones({"graph"}));
  EXPECT_EQ(kesto::testing::read_file(graph / "graph.db"), "local nodes");
}

TEST_F(ZoneSnapshot, AHostileOrDamagedRegistryIsRefusedBeforeTheLocalOneChanges) {
  const stdfs::path registry = store / "projects.json";
  const std::string local = kesto::testing::read_file(registry);
  const std::string meta_current = "atlas/dev/zones/meta/current.tgz";
  const std::string meta_manifest = "atlas/dev/zones/meta/manifest.json";
  const auto project = [](const std::string& slug, const std::string& id) {
    return "\"" + slug + "\": {\"id\": \"" + id +
           "\", \"created\": \"2026-03-14T09:26:53Z\", \"environments\": [\"dev\"]}";
  };
  const auto registry_of = [](const std::string& projects) {
    return "{\"projects\": {" + projects + "}, \"version\": 1}";
  };
  const struct {
    const char* what;
    std::string payload;
  } cases[] = {
      {"no JSON", "\x1f\x8b\x08 not a registry"},
      {"empty", ""},
      {"another version", "{\"projects\": {}, \"version\": 2}"},
      {"a slug that leaves the folder", registry_of(project("../../etc", "001"))},
      {"an id that is no number", registry_of(project("atlas", "1' OR '1'='1"))},
      {"a project that is no object", registry_of("\"atlas\": [\"001\"]")},
      {"two projects on one id", registry_of(project("atlas", "001") + ", " + project("harbor-ops", "001"))},
      {"nested far too deep",
       registry_of(project("atlas", "001") + ", \"x\": " + std::string(100000, '[') + std::string(100000, ']'))},
      {"not UTF-8", registry_of(project("atlas", "001")).replace(40, 0, "\xff\xfe")},
      {"more bytes than a registry holds", registry_of(project("atlas", "001")) + std::string(MAX_META_BYTES, ' ')},
  };
  for (const auto& c : cases) {
    blobs->blobs[meta_current] = c.payload;
    Manifest manifest;
    manifest.current = describe_payload(c.payload);
    blobs->blobs[meta_manifest] = render_manifest(manifest);
    LogCapture capture(LogLevel::info);
    EXPECT_FALSE(restore_zones({"meta"})) << c.what;
    EXPECT_TRUE(capture.contains("snapshot: restore of zone meta failed: ")) << c.what;
    EXPECT_EQ(kesto::testing::read_file(registry), local) << c.what;
  }

  // A well-formed registry whose digest the manifest does not give is not trusted either.
  const std::string other = registry_of(project("atlas", "007"));
  blobs->blobs[meta_current] = other;
  blobs->blobs.erase(meta_manifest);
  {
    LogCapture capture(LogLevel::info);
    EXPECT_FALSE(restore_zones({"meta"}));
    EXPECT_TRUE(
        capture.contains("snapshot: zone meta has no manifest, so its registry cannot be checked \u2014 "
                         "skipping."));
    EXPECT_FALSE(capture.contains("integrity mismatch"));
    EXPECT_EQ(kesto::testing::read_file(registry), local);
  }
  // With its digest it is restored.
  Manifest manifest;
  manifest.current = describe_payload(other);
  blobs->blobs[meta_manifest] = render_manifest(manifest);
  EXPECT_TRUE(restore_zones({"meta"}));
  EXPECT_EQ(kesto::testing::read_file(registry), other);
  EXPECT_EQ(zone_project_id(settings), "007");
}

}  // namespace
}  // namespace kesto::snapshots
