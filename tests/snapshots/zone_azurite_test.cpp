// The public snapshot entry points against Azurite's blob service: the configuration, the
// settings and the container all come from the process environment, as in a container.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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
#include "kesto/snapshots/zone_payload.hpp"
#include "snapshots/watched_container.hpp"
#include "snapshots/zone_fixture.hpp"
#include "support/azurite.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::Azurite;
using kesto::testing::random_hex;
using kesto::testing::ScopedEnv;
using testing::TestRow;

class ZoneAzurite : public kesto::testing::AzuriteSuite<Azurite::Service::Blob, testing::ZoneStoreTest> {
 protected:
  std::string container_name = "kesto-" + random_hex(6);
  std::vector<std::unique_ptr<ScopedEnv>> env;

  void SetUp() override {
    AzuriteSuite::SetUp();
    if (azurite_missing()) return;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"KESTO_SNAPSHOT_ENABLED", "true"},
             {"KESTO_SNAPSHOT_CONNECTION_STRING", service->connection_string()},
             {"KESTO_SNAPSHOT_CONTAINER", container_name},
             {"KESTO_PROJECT", "atlas"},
             {"KESTO_ENVIRONMENT", "dev"},
             {"KESTO_PERSIST_DIR", store.string()}}) {
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
  }

  std::unique_ptr<BlobContainer> container() { return open_container(SnapshotConfig::from_env()); }

  static TestRow row(const std::string& id, float x, const std::string& text) {
    return {id + "::chunk-0", {x, 1.0f - x, 0.5f}, text, Metadata{{"doc_id", id}}};
  }
};

const std::string kCurrent = "atlas/dev/zones/specs/current.jsonl.gz";
const std::string kPrevious = "atlas/dev/zones/specs/previous.jsonl.gz";
const std::string kManifest = "atlas/dev/zones/specs/manifest.json";

TEST_F(ZoneAzurite, FirstBackupRotationAndTwoRollbacks) {
  const std::vector<TestRow> v1 = {row("US-1042", 0.25f, "Offline sync for inspections")};
  const std::vector<TestRow> v2 = {row("US-1042", 0.25f, "Offline sync for inspections"),
                                   row("ADR-007", 0.75f, "Outbox keeps the order — 順序")};
  write_rows("specs", v1);
  ASSERT_TRUE(backup({"specs"}));
  auto c = container();
  const auto first = c->get(kCurrent);
  ASSERT_TRUE(first);
  EXPECT_EQ(c->get(kPrevious), std::nullopt);
  Manifest m = parse_manifest(c->get(kManifest));
  EXPECT_EQ(m.current->sha, payload_sha(*first));
  EXPECT_FALSE(m.previous);
  EXPECT_EQ(kesto::testing::message_of([] { rollback("specs"); }),
            "zone 'specs' has no previous version to roll back to");

  write_rows("specs", v2);
  ASSERT_TRUE(backup({"specs"}));
  const auto second = c->get(kCurrent);
  EXPECT_EQ(c->get(kPrevious), first);

  EXPECT_TRUE(rollback("specs"));
  EXPECT_EQ(rows_of("specs"), v1);
  EXPECT_EQ(c->get(kCurrent), first);
  EXPECT_EQ(c->get(kPrevious), second);
  EXPECT_TRUE(rollback("specs"));
  EXPECT_EQ(rows_of("specs"), v2);
  EXPECT_EQ(c->get(kCurrent), second);
  EXPECT_EQ(c->get(kPrevious), first);
  m = parse_manifest(c->get(kManifest));
  EXPECT_EQ(m.current->sha, payload_sha(*second));
  EXPECT_EQ(m.previous->sha, payload_sha(*first));
}

// What a kill does to a rollback, played at each container call that changes something: the
// call and everything after it never happen, as when the process dies just before it.
struct Killed {};

class KillingContainer : public BlobContainer {
 public:
  KillingContainer(std::unique_ptr<BlobContainer> inner, int kill_at) : inner_(std::move(inner)), kill_at_(kill_at) {}
  std::optional<std::string> get(const std::string& name) override { return inner_->get(name); }
  void put(const std::string& name, std::string_view data) override {
    change();
    inner_->put(name, data);
  }
  bool copy(const std::string& from, const std::string& to) override {
    change();
    return inner_->copy(from, to);
  }
  void remove(const std::string& name) override {
    change();
    inner_->remove(name);
  }
  // An upload changes nothing a reader sees until its commit, which counts as one change.
  std::unique_ptr<BlobWriter> upload(const std::string& name) override {
    class Writer : public BlobWriter {
     public:
      Writer(std::unique_ptr<BlobWriter> inner, KillingContainer& owner) : inner_(std::move(inner)), owner_(owner) {}
      void write(std::string_view data) override { inner_->write(data); }
      void commit() override {
        owner_.change();
        inner_->commit();
      }

     private:
      std::unique_ptr<BlobWriter> inner_;
      KillingContainer& owner_;
    };
    return std::make_unique<Writer>(inner_->upload(name), *this);
  }

 private:
  void change() {
    if (++changes_ == kill_at_) throw Killed{};
  }
  std::unique_ptr<BlobContainer> inner_;
  int kill_at_;
  int changes_ = 0;
};

// A rollback killed between any two of its steps leaves a container whose manifest describes
// every blob it holds, still holding both versions, from which a restore (what kesto-boot runs)
// brings back one whole version; the operator's next rollback then converges.
TEST_F(ZoneAzurite, RollbackKilledBetweenAnyTwoStepsLeavesAWholeZone) {
  const std::vector<TestRow> v1 = {row("US-1042", 0.25f, "Offline sync for inspections")};
  const std::vector<TestRow> v2 = {row("US-1042", 0.25f, "Offline sync for inspections, second cut"),
                                   row("ADR-007", 0.75f, "Outbox keeps the order — 順序")};
  const std::string kKeptAside = "atlas/dev/zones/specs/rollback.jsonl.gz";
  struct Case {
    const char* killed;
    int kill_at;                       // the container change that does not happen
    std::vector<TestRow> restored;     // what a restore brings back after the kill
    std::vector<TestRow> after_rerun;  // the zone after the operator's next rollback
  };
  const std::vector<Case> cases = {
      {"after the local zone was replaced", 1, v2, v1}, {"after the replaced current was kept aside", 2, v2, v1},
      {"after previous became current", 3, v1, v1},     {"after the old current became previous", 4, v1, v1},
      {"after the new manifest went up", 5, v1, v2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.killed);
    ScopedEnv container_env("KESTO_SNAPSHOT_CONTAINER", "kesto-" + random_hex(6));
    zone_vector_store(settings, "specs")->clear_zone();
    write_rows("specs", v1);
    ASSERT_TRUE(backup({"specs"}));
    zone_vector_store(settings, "specs")->clear_zone();
    write_rows("specs", v2);
    ASSERT_TRUE(backup({"specs"}));
    auto blobs = container();
    const std::string old_sha = payload_sha(*blobs->get(kCurrent));
    const std::string new_sha = payload_sha(*blobs->get(kPrevious));

    SnapshotSeam seam;
    seam.open = [&](const SnapshotConfig& config) {
      return std::make_unique<KillingContainer>(open_container(config), c.kill_at);
    };
    seam.settings = [this] { return settings; };
    EXPECT_THROW(rollback("specs", SnapshotConfig::from_env(), seam), Killed);

    const Manifest m = parse_manifest(blobs->get(kManifest));
    ASSERT_TRUE(m.current && m.previous);
    const std::set<std::string> described = {m.current->sha, m.previous->sha};
    EXPECT_EQ(described, (std::set<std::string>{old_sha, new_sha}));
    std::set<std::string> held;
    for (const std::string& name : {kCurrent, kPrevious, kKeptAside}) {
      if (auto blob = blobs->get(name)) {
        EXPECT_EQ(described.count(payload_sha(*blob)), 1u) << name << " holds a version the manifest does not name";
        held.insert(payload_sha(*blob));
      }
    }
    EXPECT_EQ(held, described) << "a version was lost";

    zone_vector_store(settings, "specs")->clear_zone();
    EXPECT_TRUE(restore({"specs"}));
    EXPECT_EQ(rows_of("specs"), c.restored);

    EXPECT_TRUE(rollback("specs"));
    EXPECT_EQ(rows_of("specs"), c.after_rerun);
    const Manifest settled = parse_manifest(blobs->get(kManifest));
    EXPECT_EQ(settled.current->sha, payload_sha(*blobs->get(kCurrent)));
    EXPECT_EQ(settled.previous->sha, payload_sha(*blobs->get(kPrevious)));
    EXPECT_EQ((std::set<std::string>{settled.current->sha, settled.previous->sha}),
              (std::set<std::string>{old_sha, new_sha}));
    zone_vector_store(settings, "specs")->clear_zone();
    EXPECT_TRUE(restore({"specs"}));
    EXPECT_EQ(rows_of("specs"), c.after_rerun);
  }
}

// A backup of the registry and a collection stopped before each of its blob steps (the old
// current kept as previous, the new current committed, the manifest written, for each zone):
// a fresh container restores every zone whole, the version the manifest names or the new one,
// and never starts without its registry or with an empty collection.
TEST_F(ZoneAzurite, BackupCutAtEachBlobStepStaysRestorable) {
  const std::vector<TestRow> v1 = {row("US-1042", 0.25f, "Offline sync for inspections")};
  const std::vector<TestRow> v2 = {row("US-1042", 0.25f, "Offline sync for inspections, second cut"),
                                   row("ADR-007", 0.75f, "Outbox keeps the order — 順序")};
  for (int kill_at = 1; kill_at <= 7; ++kill_at) {
    SCOPED_TRACE("cut before container change " + std::to_string(kill_at));
    ScopedEnv container_env("KESTO_SNAPSHOT_CONTAINER", "kesto-" + random_hex(6));
    stdfs::remove_all(store);
    register_project("atlas");
    write_rows("specs", v1);
    ASSERT_TRUE(backup({"meta", "specs"}));
    register_project("borealis");
    zone_vector_store(settings, "specs")->clear_zone();
    write_rows("specs", v2);
    SnapshotSeam seam;
    seam.open = [&](const SnapshotConfig& config) {
      return std::make_unique<KillingContainer>(open_container(config), kill_at);
    };
    seam.settings = [this] { return settings; };
    bool cut = false;
    try {
      backup({"meta", "specs"}, SnapshotConfig::from_env(), seam);
    } catch (const Killed&) {
      cut = true;
    }
    EXPECT_EQ(cut, kill_at <= 6);

    // A fresh container: nothing local but what the restore brings.
    stdfs::remove_all(store);
    LogCapture capture(LogLevel::warning);
    EXPECT_TRUE(restore({"meta", "specs"}));
    EXPECT_FALSE(capture.contains("integrity mismatch")) << kill_at;
    EXPECT_TRUE(system::open_registry(store).get("atlas"));
    const auto rows = rows_of("specs");
    EXPECT_TRUE(rows == v1 || rows == v2) << rows.size() << " row(s)";
    // The cut after the specs payload went up and before its manifest restores the version the
    // manifest names.
    if (kill_at == 6) {
      EXPECT_EQ(rows, v1);
      EXPECT_TRUE(
          capture.contains("snapshot: zone specs holds a backup that did not finish; restoring the version its "
                           "manifest names."));
    }
    if (kill_at == 7) {
      EXPECT_EQ(rows, v2);
    }
  }
}

// A registry whose manifest is gone is reported as such, and the collections beside it are not
// filed under an id the registry never gave.
TEST_F(ZoneAzurite, MissingRegistryManifestIsReportedAndNoZoneLandsUnderAnotherId) {
  write_rows("specs", {row("US-1042", 0.25f, "stored")});
  ASSERT_TRUE(backup({"meta", "specs"}));
  container()->remove("atlas/dev/zones/meta/manifest.json");
  stdfs::remove_all(store);
  LogCapture capture(LogLevel::error);
  EXPECT_FALSE(restore({"meta", "specs"}));
  EXPECT_TRUE(
      capture.contains("snapshot: zone meta has no manifest, so its registry cannot be checked \u2014 skipping."));
  EXPECT_FALSE(capture.contains("integrity mismatch"));
  EXPECT_TRUE(
      capture.contains("snapshot: zone specs not restored: project atlas is not in the registry of this store"));
  EXPECT_FALSE(stdfs::exists(store / stores::vectordb::kDatabaseFileName) &&
               !stores::vectordb::Database(store, stores::vectordb::OpenMode::existing).table_names().empty());
}

TEST_F(ZoneAzurite, IntegrityMismatchKeepsTheLocalRows) {
  write_rows("specs", {row("US-1042", 0.25f, "stored")});
  ASSERT_TRUE(backup({"specs"}));
  auto c = container();
  std::string tampered = *c->get(kCurrent);
  tampered[tampered.size() - 9] = static_cast<char>(tampered[tampered.size() - 9] ^ 0x01);
  c->put(kCurrent, tampered);
  write_rows("specs", {row("BUG-2291", 0.5f, "local only")});
  const auto local = rows_of("specs");
  LogCapture capture(LogLevel::error);
  EXPECT_FALSE(restore({"specs"}));
  EXPECT_TRUE(capture.contains("snapshot: integrity mismatch for zone specs \u2014 skipping."));
  EXPECT_EQ(rows_of("specs"), local);
}

TEST_F(ZoneAzurite, MissingManifestAppliesCurrentUnverified) {
  write_rows("specs", {row("US-1042", 0.25f, "stored")});
  const std::string payload = build_zone_payload(settings, "specs");
  // A container that holds a current blob but never got its manifest.
  container()->put(kCurrent, payload);
  const auto stored = rows_of("specs");
  zone_vector_store(settings, "specs")->clear_zone();
  EXPECT_TRUE(restore({"specs"}));
  EXPECT_EQ(rows_of("specs"), stored);
}

TEST_F(ZoneAzurite, WrongKeyFailsWithoutLeakingIt) {
  const std::string wrong = "d3Jvbmcta2V5LW5ldmVyLXRvLWJlLWxvZ2dlZA==";
  ScopedEnv bad("KESTO_SNAPSHOT_CONNECTION_STRING", service->connection_string(wrong));
  write_rows("specs", {row("US-1042", 0.25f, "stored")});
  LogCapture capture(LogLevel::debug);
  EXPECT_FALSE(backup({"specs"}));
  EXPECT_FALSE(restore({"specs"}));
  ASSERT_FALSE(capture.records().empty());
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(wrong), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("AccountKey"), std::string::npos) << record.message;
  }
}

TEST_F(ZoneAzurite, RefusedSignatureIsNotLogged) {
  const std::string sig = "c2VjcmV0LXNpZ25hdHVyZS1uZXZlci1sb2dnZWQ%3D";
  ScopedEnv sas("KESTO_SNAPSHOT_CONNECTION_STRING",
                "BlobEndpoint=" + service->endpoint() +
                    ";SharedAccessSignature=sv=2021-08-06&ss=b&srt=sco&sp=rwdlac&se=2099-01-01T00:00:00Z&sig=" + sig);
  write_rows("specs", {row("US-1042", 0.25f, "stored")});
  LogCapture capture(LogLevel::debug);
  EXPECT_FALSE(backup({"specs"}));
  EXPECT_THROW(rollback("specs"), Error);
  ASSERT_FALSE(capture.records().empty());
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("c2VjcmV0LXNpZ25hdHVyZS1uZXZlci1sb2dnZWQ"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("sig="), std::string::npos) << record.message;
  }
  try {
    rollback("specs");
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("c2VjcmV0LXNpZ25hdHVyZS1uZXZlci1sb2dnZWQ"), std::string::npos) << e.what();
  }
}

// Only manifests are read whole; every payload comes down into a file.
void expect_no_payload_read_whole(const std::vector<std::string>& calls) {
  for (const std::string& call : calls) {
    if (call.rfind("get ", 0) == 0) {
      EXPECT_NE(call.find("/manifest.json"), std::string::npos) << call;
    }
  }
}

// Zone payloads go up straight from the store, in pieces far smaller than the payload and as
// many staged blocks, and come back through files: the container is never asked for a whole
// payload. The graph archive is what plain tar reads, the vector payload what gzip reads.
TEST_F(ZoneAzurite, ZonesStreamUpAsBlocksAndBackThroughFiles) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::string> calls;
  std::vector<std::size_t> pieces;
  SnapshotSeam seam;
  seam.open = [&](const SnapshotConfig& c) -> std::unique_ptr<BlobContainer> {
    return std::make_unique<testing::WatchedContainer>(
        open_container_with_limits(c, azure::BlobUploadLimits{kBlock, kBlock}), 0, calls, &pieces);
  };
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<TestRow> rows;
  for (int i = 0; i < 600; ++i) {
    TestRow r = row("US-" + std::to_string(1000 + i), 0.0f,
                    "Offline sync keeps the outbox order — 順序 " + std::to_string(gen()));
    r.vector.resize(384);
    for (float& v : r.vector) v = value(gen);
    rows.push_back(std::move(r));
  }
  write_rows("specs", rows);
  const std::vector<TestRow> stored = rows_of("specs");
  const stdfs::path graph = zone_graph_dir(settings);
  std::string noise(9 * 1024 * 1024 + 123, '\0');
  for (char& ch : noise) ch = static_cast<char>(gen() & 0xFFu);
  kesto::testing::write_file(graph / "graph.db", noise);
  kesto::testing::write_file(graph / "notes" / "US-1042.md", "Offline sync — 順序");

  azure::BlobClient blobs = azure::BlobClient::from_connection_string(service->connection_string(), container_name);
  // Each payload was handed over in pieces, none near its whole size, and all of it went up.
  auto backed_up = [&](const std::string& zone, const std::string& blob) {
    pieces.clear();
    EXPECT_TRUE(backup({zone}, std::nullopt, seam)) << zone;
    const std::string payload = blobs.get_blob(blob).value_or("");
    EXPECT_GT(payload.size(), 4 * kBlock) << zone;
    EXPECT_GT(pieces.size(), 1u) << zone;
    std::size_t handed = 0;
    for (std::size_t piece : pieces) {
      handed += piece;
      EXPECT_LT(piece, payload.size() / 2 + 1) << zone;
    }
    EXPECT_EQ(handed, payload.size()) << zone;
    return payload;
  };
  const std::string specs_payload = backed_up("specs", kCurrent);
  const std::string graph_payload = backed_up("graph", "atlas/dev/zones/graph/current.tgz");
  EXPECT_EQ(parse_manifest(blobs.get_blob(kManifest)).current->sha, payload_sha(specs_payload));

  kesto::testing::TempDir plain;
  kesto::testing::write_file(plain / "graph.tgz", graph_payload);
  stdfs::create_directories(plain / "by-tar");
  process::RunResult tar =
      process::run({"tar", "-xzf", (plain / "graph.tgz").string(), "-C", (plain / "by-tar").string()});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  EXPECT_TRUE(kesto::testing::read_file(plain / "by-tar" / "graph.db") == noise);
  EXPECT_EQ(kesto::testing::read_file(plain / "by-tar" / "notes" / "US-1042.md"), "Offline sync — 順序");
  kesto::testing::write_file(plain / "specs.jsonl.gz", specs_payload);
  process::RunResult lines = process::run({"sh", "-c", "gzip -dc \"$0\" | wc -l", (plain / "specs.jsonl.gz").string()});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  EXPECT_EQ(std::stoi(lines.out), 600);

  zone_vector_store(settings, "specs")->clear_zone();
  stdfs::remove_all(graph);
  calls.clear();
  ASSERT_TRUE(restore({"specs", "graph"}, std::nullopt, seam));
  EXPECT_EQ(rows_of("specs"), stored);
  EXPECT_TRUE(kesto::testing::read_file(graph / "graph.db") == noise);
  expect_no_payload_read_whole(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "download " + kCurrent), 1);

  // A rollback reads both versions through files too, and brings the first one back.
  TestRow later = row("BUG-2291", 0.5f, "written after the backup");
  later.vector = rows.front().vector;
  write_rows("specs", {later});
  ASSERT_TRUE(backup({"specs"}, std::nullopt, seam));
  calls.clear();
  ASSERT_TRUE(rollback("specs", std::nullopt, seam));
  EXPECT_EQ(rows_of("specs"), stored);
  expect_no_payload_read_whole(calls);
  for (const auto& entry : stdfs::directory_iterator(data.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".download-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kesto::snapshots
