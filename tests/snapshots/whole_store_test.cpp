#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/snapshots/dir_archive.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "snapshots/zone_fixture.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::write_file;
using testing::FakeBlobs;
using testing::FakeContainer;

const std::string kCurrent = "prd/whole/current.tgz";
const std::string kPrevious = "prd/whole/previous.tgz";
const std::string kManifest = "prd/whole/manifest.json";

class WholeStore : public kesto::testing::IsolatedHomeTest {
 protected:
  kesto::testing::TempDir data;
  stdfs::path store = data / "store";
  kesto::testing::ScopedEnv persist{"KESTO_PERSIST_DIR", store.string()};
  std::shared_ptr<FakeBlobs> blobs = std::make_shared<FakeBlobs>();
  SnapshotConfig config = [] {
    SnapshotConfig c;
    c.enabled = true;
    c.container = "kesto-snapshots";
    c.prefix = "atlas/prd";
    c.connection_string = "UseDevelopmentStorage=true";
    c.mode = "whole";
    c.env = "prd";
    return c;
  }();

  SnapshotSeam seam() {
    SnapshotSeam s;
    s.open = [this](const SnapshotConfig&) { return std::make_unique<FakeContainer>(blobs); };
    s.settings = [] { return Settings::build(SettingsSources{{}, std::vector<stdfs::path>{}}); };
    return s;
  }

  void fill_store() {
    write_file(store / "projects.json", "{\"projects\": {}, \"version\": 1}");
    write_file(store / "graph" / "001" / "graph.db", "graph of atlas");
    write_file(store / "vectors.sqlite3", "tables");
  }
};

TEST_F(WholeStore, BackupArchivesTheWholeStoreWhateverTheZones) {
  fill_store();
  LogCapture capture(LogLevel::info);
  ASSERT_TRUE(backup({"specs"}, config, seam()));
  const std::string archive = blobs->blobs.at(kCurrent);
  EXPECT_TRUE(capture.contains("snapshot(whole): backed up /data (" + std::to_string(archive.size()) +
                               " bytes) \u2192 prd/whole/current.tgz"));
  EXPECT_EQ(blobs->puts, (std::vector<std::string>{kCurrent, kManifest}));
  Manifest m = parse_manifest(blobs->blobs.at(kManifest));
  EXPECT_EQ(m.current->sha, payload_sha(archive));
  EXPECT_FALSE(m.previous);

  // Another prefix writes the same three blobs.
  config.prefix = "harbor/prd";
  ASSERT_TRUE(backup({}, config, seam()));
  EXPECT_EQ(blobs->blobs.size(), 3u);
  EXPECT_EQ(blobs->blobs.at(kPrevious), archive);
  EXPECT_EQ(parse_manifest(blobs->blobs.at(kManifest)).previous->sha, payload_sha(archive));
}

TEST_F(WholeStore, MissingStoreDirectoryBacksUpNothingSilently) {
  LogCapture capture(LogLevel::debug);
  EXPECT_FALSE(backup({}, config, seam()));
  EXPECT_TRUE(blobs->blobs.empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(WholeStore, RestoreReplacesTheStoreWithTheArchive) {
  fill_store();
  ASSERT_TRUE(backup({}, config, seam()));
  write_file(store / "written-after-backup.json", "{}");
  write_file(store / "projects.json", "changed");
  LogCapture capture(LogLevel::info);
  EXPECT_TRUE(restore({}, config, seam()));
  EXPECT_TRUE(capture.contains("snapshot(whole): restored /data (" + std::to_string(blobs->blobs.at(kCurrent).size()) +
                               " bytes)"));
  EXPECT_FALSE(stdfs::exists(store / "written-after-backup.json"));
  EXPECT_EQ(read_file(store / "projects.json"), "{\"projects\": {}, \"version\": 1}");
  EXPECT_EQ(read_file(store / "graph" / "001" / "graph.db"), "graph of atlas");

  blobs->blobs.erase(kManifest);
  write_file(store / "projects.json", "changed");
  EXPECT_TRUE(restore({}, config, seam()));
  EXPECT_EQ(read_file(store / "projects.json"), "{\"projects\": {}, \"version\": 1}");
}

TEST_F(WholeStore, TheVectorMapsStayOutOfTheArchiveAndGoWithARestore) {
  fill_store();
  write_file(store / "vector-maps" / "117_prod_bug_memory.map", "maps of the tables before the backup");
  ASSERT_TRUE(backup({}, config, seam()));
  kesto::testing::TempDir unpacked;
  load_dir(unpacked / "store", blobs->blobs.at(kCurrent));
  EXPECT_TRUE(stdfs::exists(unpacked / "store" / "vectors.sqlite3"));
  EXPECT_FALSE(stdfs::exists(unpacked / "store" / "vector-maps"));

  write_file(store / "vector-maps" / "117_prod_bug_memory.map", "maps of the tables written after the backup");
  EXPECT_TRUE(restore({}, config, seam()));
  EXPECT_EQ(read_file(store / "vectors.sqlite3"), "tables");
  EXPECT_FALSE(stdfs::exists(store / "vector-maps"));
}

TEST_F(WholeStore, RestoreIntoAStoreWhoseParentGivesNoRoom) {
  fill_store();
  ASSERT_TRUE(backup({}, config, seam()));
  write_file(store / "projects.json", "local");
  write_file(store / "local-only.txt", "local");
  // As for a store that is a mount point of its own: nothing can be made beside it.
  stdfs::permissions(data.path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const bool restored = restore({}, config, seam());
  stdfs::permissions(data.path(), stdfs::perms::owner_all);
  EXPECT_TRUE(restored);
  EXPECT_EQ(read_file(store / "projects.json"), "{\"projects\": {}, \"version\": 1}");
  EXPECT_FALSE(stdfs::exists(store / "local-only.txt"));
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(store)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"graph", "projects.json", "vectors.sqlite3"}));
}

TEST_F(WholeStore, RestoreWithoutArchiveStartsEmpty) {
  fill_store();
  LogCapture capture(LogLevel::info);
  EXPECT_FALSE(restore({}, config, seam()));
  EXPECT_TRUE(capture.contains("snapshot(whole): no snapshot at prd/whole/current.tgz \u2014 starting empty."));
  EXPECT_EQ(read_file(store / "projects.json"), "{\"projects\": {}, \"version\": 1}");
}

TEST_F(WholeStore, RefusedOrBrokenArchiveLeavesTheStore) {
  fill_store();
  ASSERT_TRUE(backup({}, config, seam()));
  write_file(store / "projects.json", "local");
  LogCapture capture(LogLevel::error);

  std::string tampered = blobs->blobs.at(kCurrent);
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
  blobs->blobs[kCurrent] = tampered;
  EXPECT_FALSE(restore({}, config, seam()));
  EXPECT_TRUE(capture.contains("snapshot(whole): integrity mismatch \u2014 refusing restore."));
  EXPECT_EQ(read_file(store / "projects.json"), "local");

  blobs->blobs.erase(kManifest);
  EXPECT_FALSE(restore({}, config, seam()));
  EXPECT_TRUE(capture.contains(") \u2014 starting with local state."));
  EXPECT_EQ(read_file(store / "projects.json"), "local");
  EXPECT_EQ(read_file(store / "graph" / "001" / "graph.db"), "graph of atlas");
}

TEST_F(WholeStore, DownloadErrorOrUnreadableManifestMovesNothing) {
  fill_store();
  ASSERT_TRUE(backup({}, config, seam()));
  ASSERT_TRUE(backup({}, config, seam()));
  const auto stored = blobs->blobs;
  write_file(store / "new.txt", "new");
  LogCapture capture(LogLevel::error);
  for (const std::string& failing : {kCurrent, kManifest}) {
    blobs->failing_gets = {failing};
    EXPECT_FALSE(backup({}, config, seam())) << failing;
    EXPECT_EQ(blobs->blobs, stored) << failing;
  }
  EXPECT_TRUE(capture.contains("snapshot(whole): backup failed (get "));
  blobs->failing_gets.clear();
  blobs->blobs[kManifest] = "[1, 2]";
  const auto with_bad_manifest = blobs->blobs;
  EXPECT_FALSE(backup({}, config, seam()));
  EXPECT_EQ(blobs->blobs, with_bad_manifest);
}

TEST_F(WholeStore, RollbackHasNoWholeCounterpart) {
  fill_store();
  ASSERT_TRUE(backup({}, config, seam()));
  ASSERT_TRUE(backup({}, config, seam()));
  EXPECT_EQ(kesto::testing::message_of([&] { rollback("specs", config, seam()); }),
            "zone 'specs' has no previous version to roll back to");
}

}  // namespace
}  // namespace kesto::snapshots
