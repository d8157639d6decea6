// The whole-store snapshot against Azurite's blob service with small blocks, so that a store of
// a few MiB takes many staged blocks on the way up.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kesto/azure/blob_client.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/snapshots/blob_store.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "snapshots/watched_container.hpp"
#include "support/azurite.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::Azurite;
using kesto::testing::random_hex;
using kesto::testing::read_file;
using kesto::testing::write_file;
using testing::WatchedContainer;

const std::string kCurrent = "prd/whole/current.tgz";
const std::string kPrevious = "prd/whole/previous.tgz";
const std::string kManifest = "prd/whole/manifest.json";
constexpr std::size_t kBlock = 256 * 1024;

// Bytes that barely compress, so the archive is about as large as the store.
std::string noise(std::size_t bytes, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFFu);
  return out;
}

// Every file below `root` with its content.
std::map<std::string, std::string> files_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[entry.path().lexically_relative(root).string()] = read_file(entry.path());
  }
  return out;
}

class WholeAzurite : public kesto::testing::AzuriteSuite<Azurite::Service::Blob, kesto::testing::IsolatedHomeTest> {
 protected:
  kesto::testing::TempDir data;
  stdfs::path store = data / "store";
  kesto::testing::ScopedEnv persist{"KESTO_PERSIST_DIR", store.string()};
  std::vector<std::string> calls;
  int fail_at = 0;
  SnapshotConfig config = [] {
    SnapshotConfig c;
    c.enabled = true;
    c.container = "kesto-" + random_hex(6);
    c.mode = "whole";
    c.env = "prd";
    return c;
  }();

  void SetUp() override {
    AzuriteSuite::SetUp();
    if (azurite_missing()) return;
    config.connection_string = service->connection_string();
  }

  SnapshotSeam seam() {
    SnapshotSeam s;
    s.open = [this](const SnapshotConfig& c) -> std::unique_ptr<BlobContainer> {
      return std::make_unique<WatchedContainer>(open_container_with_limits(c, azure::BlobUploadLimits{kBlock, kBlock}),
                                                fail_at, calls);
    };
    s.settings = [] { return Settings::build(SettingsSources{{}, std::vector<stdfs::path>{}}); };
    return s;
  }

  azure::BlobClient client() const {
    return azure::BlobClient::from_connection_string(*config.connection_string, config.container);
  }

  void fill_store(unsigned seed) {
    write_file(store / "projects.json",
               "{\"projects\": {\"atlas\": \"001\"}, \"version\": " + std::to_string(seed) + "}");
    write_file(store / "vectors" / "001" / "specs.sqlite3", noise(6 * 1024 * 1024 + 4321, seed));
    write_file(store / "graph" / "001" / "graph.db", noise(700 * 1024, seed + 1));
  }
};

TEST_F(WholeAzurite, StoreOfManyBlocksRoundTripsAndPlainTarReadsIt) {
  fill_store(1);
  const auto first = files_of(store);
  ASSERT_TRUE(backup({}, config, seam()));
  fill_store(2);
  const auto second = files_of(store);
  calls.clear();
  ASSERT_TRUE(backup({}, config, seam()));
  // The old current becomes previous by the service's copy, after the new archive is staged and
  // before it is committed; the old current is never downloaded.
  EXPECT_EQ(calls, (std::vector<std::string>{"get " + kManifest, "upload " + kCurrent,
                                             "copy " + kCurrent + " " + kPrevious, "put " + kManifest}));

  azure::BlobClient blobs = client();
  const std::optional<std::string> archive = blobs.get_blob(kCurrent);
  ASSERT_TRUE(archive);
  EXPECT_GT(archive->size(), 8 * kBlock);
  const Manifest manifest = parse_manifest(blobs.get_blob(kManifest));
  ASSERT_TRUE(manifest.current && manifest.previous);
  EXPECT_EQ(manifest.current->sha, payload_sha(*archive));
  EXPECT_EQ(manifest.current->bytes, archive->size());
  EXPECT_EQ(manifest.previous->sha, payload_sha(*blobs.get_blob(kPrevious)));

  // The blocks went up in order: plain tar extracts the committed blob.
  write_file(data / "current.tgz", *archive);
  stdfs::create_directories(data / "by-tar");
  process::RunResult tar =
      process::run({"tar", "-xzf", (data / "current.tgz").string(), "-C", (data / "by-tar").string()});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  EXPECT_TRUE(files_of(data / "by-tar") == second);

  stdfs::remove_all(store);
  write_file(store / "local.txt", "local only");
  calls.clear();
  ASSERT_TRUE(restore({}, config, seam()));
  EXPECT_TRUE(files_of(store) == second);
  EXPECT_EQ(calls, (std::vector<std::string>{"download " + kCurrent, "get " + kManifest}));
  // The download went beside the store and is gone.
  for (const auto& entry : stdfs::directory_iterator(data.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".download-"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(files_of(store) == first);
}

TEST_F(WholeAzurite, UploadCutOffMidwayLeavesTheOldCurrentWholeAndRestorable) {
  fill_store(1);
  const auto first = files_of(store);
  ASSERT_TRUE(backup({}, config, seam()));
  azure::BlobClient blobs = client();
  const std::string before = *blobs.get_blob(kCurrent);
  const std::string manifest_before = *blobs.get_blob(kManifest);

  fill_store(2);
  fail_at = 2;  // the first piece went up as staged blocks
  LogCapture capture(LogLevel::error);
  calls.clear();
  EXPECT_FALSE(backup({}, config, seam()));
  EXPECT_TRUE(capture.contains("snapshot(whole): backup failed (Blob request upload of blob"));
  // Nothing anyone reads changed: no copy, no commit, no manifest.
  EXPECT_EQ(calls, (std::vector<std::string>{"get " + kManifest, "upload " + kCurrent}));
  EXPECT_TRUE(*blobs.get_blob(kCurrent) == before);
  EXPECT_FALSE(blobs.get_blob(kPrevious).has_value());
  EXPECT_EQ(*blobs.get_blob(kManifest), manifest_before);

  fail_at = 0;
  stdfs::remove_all(store);
  ASSERT_TRUE(restore({}, config, seam()));
  EXPECT_TRUE(files_of(store) == first);
}

TEST_F(WholeAzurite, DamagedArchiveIsRefusedBeforeTheStoreIsTouched) {
  fill_store(1);
  ASSERT_TRUE(backup({}, config, seam()));
  azure::BlobClient blobs = client();
  std::string archive = *blobs.get_blob(kCurrent);
  archive[archive.size() / 3] = static_cast<char>(archive[archive.size() / 3] ^ 0x10);
  blobs.put_blob(kCurrent, archive);
  write_file(store / "projects.json", "local");
  LogCapture capture(LogLevel::error);
  EXPECT_FALSE(restore({}, config, seam()));
  EXPECT_TRUE(capture.contains("snapshot(whole): integrity mismatch \u2014 refusing restore."));
  EXPECT_EQ(read_file(store / "projects.json"), "local");
}

}  // namespace
}  // namespace kesto::snapshots
