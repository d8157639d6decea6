#include "kesto/azure/credential.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace kesto::azure {
namespace {

using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

TEST(DefaultAzureCredential, ManagedIdentityCommandLineOrNothing) {
  kesto::testing::LoopbackServer mock;
  std::string seen_header, seen_resource;
  mock.server().Get("/msi/token", [&](const httplib::Request& req, httplib::Response& res) {
    seen_header = req.get_header_value("X-IDENTITY-HEADER");
    seen_resource = req.get_param_value("resource");
    res.set_content(R"({"access_token": "mi-token", "expires_on": "4102444800"})", "application/json");
  });
  mock.start();
  TempDir bin;
  ScopedEnv path("PATH", bin.path().string());
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* name : {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE",
                           "IDENTITY_ENDPOINT", "IDENTITY_HEADER", "MSI_ENDPOINT", "MSI_SECRET"}) {
    cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  EXPECT_THROW(DefaultAzureCredential().get_token("https://storage.azure.com/.default"), CredentialError);
  {
    ScopedEnv endpoint("IDENTITY_ENDPOINT", mock.url("/msi/token"));
    ScopedEnv header("IDENTITY_HEADER", "platform-secret");
    auto token = DefaultAzureCredential().get_token("https://storage.azure.com/.default");
    EXPECT_EQ(token.token, "mi-token");
    EXPECT_EQ(token.expires_on, 4102444800.0);
    EXPECT_EQ(seen_header, "platform-secret");
    EXPECT_EQ(seen_resource, "https://storage.azure.com");
  }
  {
    // Client secrets go to an https authority, or to one on this machine.
    ScopedEnv tenant("AZURE_TENANT_ID", "t");
    ScopedEnv client("AZURE_CLIENT_ID", "c");
    ScopedEnv secret("AZURE_CLIENT_SECRET", "s");
    for (const char* host : {"http://127.evil.example", "http://login.example", "http://localhost.example:80"}) {
      ScopedEnv authority("AZURE_AUTHORITY_HOST", host);
      EXPECT_THROW(DefaultAzureCredential().get_token("https://storage.azure.com/.default"), CredentialError) << host;
    }
  }
  kesto::testing::write_file(bin / "az",
                             "#!/bin/sh\necho '{\"accessToken\": \"cli-token\", \"expires_on\": 4102444800}'\n");
  std::filesystem::permissions(bin / "az", std::filesystem::perms::owner_all);
  EXPECT_EQ(DefaultAzureCredential().get_token("https://storage.azure.com/.default").token, "cli-token");
  kesto::testing::write_file(bin / "az", "#!/bin/sh\necho 'Please run az login' >&2\nexit 1\n");
  EXPECT_THROW(DefaultAzureCredential().get_token("https://storage.azure.com/.default"), CredentialError);
}

}  // namespace
}  // namespace kesto::azure
