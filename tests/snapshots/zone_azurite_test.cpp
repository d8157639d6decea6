// The public snapshot entry points against Azurite's blob service: the configuration, the
// settings and the container all come from the process environment, as in a container.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/snapshots/blob_store.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "kesto/snapshots/zone_payload.hpp"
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

}  // namespace
}  // namespace kesto::snapshots
