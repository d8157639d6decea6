#include "kesto/snapshots/blob_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "support/azurite.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

using kesto::testing::Azurite;
using kesto::testing::CleanKestoEnv;
using kesto::testing::random_hex;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

std::string closed_url() {
  return "http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()) + "/kestoprd";
}

TEST(OpenContainer, NeedsAConnectionStringOrAnAccountUrl) {
  SnapshotConfig config;
  config.enabled = true;
  config.container = "kesto-snapshots";
  try {
    open_container(config);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Snapshots enabled but neither KESTO_SNAPSHOT_CONNECTION_STRING nor KESTO_SNAPSHOT_ACCOUNT_URL is "
                 "set.");
  }
}

TEST(OpenContainer, AnUnreachableServiceOpensButEveryReadFails) {
  SnapshotConfig config;
  config.container = "kesto-snapshots";
  std::string key = digest::base64_encode("a key that must never be shown");
  config.connection_string = "AccountName=kestoprd;AccountKey=" + key + ";BlobEndpoint=" + closed_url();
  std::unique_ptr<BlobContainer> container = open_container(config);
  for (int op = 0; op < 2; ++op) {
    try {
      if (op == 0) container->get("demo-project/dev/zones/meta/manifest.json");
      if (op == 1) container->put("demo-project/dev/zones/meta/manifest.json", "{}");
      ADD_FAILURE();
    } catch (const BlobError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find("demo-project/dev/zones/meta/manifest.json"), std::string::npos) << message;
      EXPECT_EQ(message.find(key), std::string::npos) << message;
      EXPECT_EQ(message.find("AccountKey"), std::string::npos) << message;
    }
  }
}

// The account URL goes with the default credential chain: here a service principal whose token
// endpoint and blob service are both loopback stand-ins.
TEST(OpenContainer, AccountUrlCarriesTokensOfTheDefaultCredentialChain) {
  CleanKestoEnv clean;
  kesto::testing::LoopbackServer mock;
  std::atomic<int> token_requests{0};
  std::string seen_form;
  std::vector<std::string> authorizations;
  mock.server().Post("/tenant-1/oauth2/v2.0/token", [&](const httplib::Request& req, httplib::Response& res) {
    ++token_requests;
    seen_form = req.body;
    res.set_content(R"({"token_type": "Bearer", "access_token": "blob-token-1", "expires_in": 3600})",
                    "application/json");
  });
  mock.server().Put("/kestoprd/kesto-snapshots", [&](const httplib::Request& req, httplib::Response& res) {
    authorizations.push_back(req.get_header_value("Authorization"));
    res.status = 201;
  });
  mock.server().Get("/kestoprd/kesto-snapshots/default/dev/zones/meta/current.tgz",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      authorizations.push_back(req.get_header_value("Authorization"));
                      res.set_content("{\"version\": 1}", "application/octet-stream");
                    });
  mock.start();
  TempDir empty_path;
  ScopedEnv path("PATH", empty_path.path().string());
  ScopedEnv tenant("AZURE_TENANT_ID", "tenant-1");
  ScopedEnv client("AZURE_CLIENT_ID", "client-1");
  ScopedEnv secret("AZURE_CLIENT_SECRET", "s3cr3t");
  ScopedEnv authority("AZURE_AUTHORITY_HOST", mock.url("/"));
  ScopedEnv url("KESTO_SNAPSHOT_ACCOUNT_URL", mock.url("/kestoprd"));
  SnapshotConfig config = SnapshotConfig::from_env();
  std::unique_ptr<BlobContainer> container = open_container(config);
  EXPECT_EQ(container->get(zone_blob_names(config, "meta").current), "{\"version\": 1}");
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer blob-token-1", "Bearer blob-token-1"}));
  EXPECT_NE(seen_form.find("scope=https%3A%2F%2Fstorage.azure.com%2F.default"), std::string::npos) << seen_form;
}

TEST(OpenContainer, NoTokenMeansAFailedReadNotAnAbsentBlob) {
  CleanKestoEnv clean;
  kesto::testing::LoopbackServer mock;
  mock.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  mock.start();
  TempDir empty_path;
  ScopedEnv path("PATH", empty_path.path().string());
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* name : {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE",
                           "IDENTITY_ENDPOINT", "IDENTITY_HEADER", "MSI_ENDPOINT", "MSI_SECRET"}) {
    cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  SnapshotConfig config;
  config.container = "kesto-snapshots";
  config.account_url = mock.url("/kestoprd");
  std::unique_ptr<BlobContainer> container = open_container(config);
  EXPECT_THROW(container->get("default/dev/zones/meta/manifest.json"), BlobError);
}

class AzuriteContainerTest : public kesto::testing::AzuriteSuite<Azurite::Service::Blob> {
 protected:
  static SnapshotConfig config(const std::string& with_key = "") {
    SnapshotConfig c;
    c.enabled = true;
    c.container = "kesto-" + random_hex(6);
    c.prefix = "payments-api/prd";
    c.env = "prd";
    c.connection_string = service->connection_string(with_key);
    return c;
  }
};

TEST_F(AzuriteContainerTest, OpensAndCreatesTheContainer) {
  SnapshotConfig c = config();
  std::unique_ptr<BlobContainer> container = open_container(c);
  BlobNames names = zone_blob_names(c, "bugs");
  EXPECT_EQ(container->get(names.current), std::nullopt);
  container->put(names.current, "first");
  container->put(names.current, "second");
  EXPECT_EQ(container->get(names.current), "second");
  // A second open finds the container and its blobs.
  EXPECT_EQ(open_container(c)->get(names.current), "second");
}

TEST_F(AzuriteContainerTest, TheConnectionStringWinsOverTheAccountUrl) {
  SnapshotConfig c = config();
  c.account_url = closed_url();
  std::unique_ptr<BlobContainer> container = open_container(c);
  container->put("dev/whole/current.tgz", "whole");
  EXPECT_EQ(container->get("dev/whole/current.tgz"), "whole");
}

TEST_F(AzuriteContainerTest, AWrongKeyFailsEveryCallWithoutShowingAnySecret) {
  std::string wrong = digest::base64_encode(std::string(32, '\x5a'));
  SnapshotConfig c = config(wrong);
  std::unique_ptr<BlobContainer> container = open_container(c);  // creating is refused, and ignored
  try {
    container->get(zone_blob_names(c, "meta").manifest);
    ADD_FAILURE();
  } catch (const BlobError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("payments-api/prd/zones/meta/manifest.json"), std::string::npos) << message;
    EXPECT_NE(message.find("403"), std::string::npos) << message;
    EXPECT_EQ(message.find(wrong), std::string::npos) << message;
    EXPECT_EQ(message.find(service->key()), std::string::npos) << message;
    EXPECT_EQ(message.find(*c.connection_string), std::string::npos) << message;
  }
  EXPECT_THROW(container->put(zone_blob_names(c, "meta").current, "x"), BlobError);
}

}  // namespace
}  // namespace kesto::snapshots
