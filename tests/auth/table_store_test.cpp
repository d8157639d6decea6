#include "kesto/auth/table_store.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "kesto/core/clock.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/http_client.hpp"
#include "support/azurite.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace kesto::auth {
namespace {

using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;
using Set = std::set<std::string>;

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return digest::sha256_hex(raw).substr(0, bytes * 2);
}

// -- conversions and configuration (no service needed) ---------------------------------------

TEST(GrantFromEntity, StoredValuesBecomeAGrant) {
  struct Case {
    const char* entity;
    Set projects;
    std::string scope;
    Set zones;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"projects": "a, b,,a", "scope": "admin", "zones": "specs", "enabled": true})",
            {"a", "b"},
            "admin",
            {"specs"},
            true},
           {R"({})", {}, "read", {"*"}, true},
           {R"({"zones": ""})", {}, "read", {"*"}, true},
           {R"({"zones": " , ,"})", {}, "read", {"*"}, true},
           {R"({"scope": ""})", {}, "read", {"*"}, true},
           {R"({"scope": "ADMIN"})", {}, "ADMIN", {"*"}, true},
           {R"({"scope": 7})", {}, "7", {"*"}, true},
           {R"({"enabled": false})", {}, "read", {"*"}, false},
           {R"({"enabled": "false"})", {}, "read", {"*"}, false},
           {R"({"enabled": " FALSE "})", {}, "read", {"*"}, false},
           {R"({"enabled": "0"})", {}, "read", {"*"}, false},
           {R"({"enabled": "no"})", {}, "read", {"*"}, false},
           {R"({"enabled": "Off"})", {}, "read", {"*"}, false},
           {R"({"enabled": ""})", {}, "read", {"*"}, false},
           {R"({"enabled": "true"})", {}, "read", {"*"}, true},
           {R"({"enabled": 0})", {}, "read", {"*"}, false},
           {R"({"enabled": 2})", {}, "read", {"*"}, true},
           {R"({"projects": false, "zones": 0})", {}, "read", {"*"}, true},
       }) {
    Grant g = grant_from_entity("user", "u1", Value::parse(c.entity));
    EXPECT_EQ(g.kind, "user");
    EXPECT_EQ(g.key, "u1");
    EXPECT_EQ(g.projects, c.projects) << c.entity;
    EXPECT_EQ(g.scope, c.scope) << c.entity;
    EXPECT_EQ(g.zones, c.zones) << c.entity;
    EXPECT_EQ(g.enabled, c.enabled) << c.entity;
  }
  EXPECT_THROW(grant_from_entity("user", "u", Value::parse(R"({"projects": 5})")), TypeError);
  EXPECT_THROW(grant_from_entity("user", "u", Value::parse(R"({"zones": ["a"]})")), TypeError);
}

TEST(TableAuthzStore, NeedsAnEndpointAndAWellFormedConnectionString) {
  AuthzConfig cfg;
  try {
    TableAuthzStore store(cfg);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "authz enabled but neither KESTO_AUTHZ_CONNECTION_STRING nor KESTO_AUTHZ_ACCOUNT_URL is set.");
  }
  const std::string secret = "c2VjcmV0LWtleS1ieXRlcw==";
  for (std::string cs :
       std::vector<std::string>{"garbage", "AccountName=acct", "AccountKey=" + secret,
                                "AccountName=acct;AccountKey=not base64!" + secret, "AccountName=acct;=x"}) {
    cfg.connection_string = cs;
    try {
      TableAuthzStore store(cfg);
      ADD_FAILURE() << cs;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
  cfg.connection_string = "AccountName=acct;AccountKey=" + secret + ";TableEndpoint=http://127.0.0.1:1/acct";
  for (std::string bad : {"", "ab", "1table", "grants/../x", "kesto authz"}) {
    cfg.table_name = bad;
    EXPECT_THROW(TableAuthzStore store(cfg), ValueError) << bad;
  }
  EXPECT_THROW(azure::TableClient::for_endpoint("http://127.0.0.1:1/?sig=x", "grants", nullptr), ValueError);
  EXPECT_THROW(azure::TableClient::for_endpoint("ftp://host", "grants", nullptr), ValueError);
}

TEST(BuildResolver, OffOrMisconfigured) {
  AuthzConfig cfg;
  EXPECT_EQ(build_resolver(cfg), nullptr);
  cfg.enabled = true;
  EXPECT_THROW(build_resolver(cfg), ValueError);
}

TEST(UtcIsoformat, MicrosecondsAndOffset) {
  std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)");
  EXPECT_TRUE(std::regex_match(utc_timestamp_micros(), form)) << utc_timestamp_micros();
}

// -- the account-URL case: bearer tokens from the credential chain ----------------------------

TEST(TableAuthzStore, AccountUrlUsesTheCredentialChain) {
  kesto::testing::LoopbackServer mock;
  std::atomic<int> token_requests{0};
  std::string seen_authorization;
  std::string seen_form;
  mock.server().Post("/tenant-1/oauth2/v2.0/token", [&](const httplib::Request& req, httplib::Response& res) {
    ++token_requests;
    seen_form = req.body;
    res.set_content(R"({"token_type": "Bearer", "access_token": "tok-1", "expires_in": 3600})", "application/json");
  });
  mock.server().Post("/acct.table.core/Tables",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  mock.server().Get(R"(/acct\.table\.core/grants\(\))", [&](const httplib::Request& req, httplib::Response& res) {
    seen_authorization = req.get_header_value("Authorization");
    res.set_content(R"({"value": [{"PartitionKey": "user", "RowKey": "u1", "projects": "a"},
                                  {"PartitionKey": "robot", "RowKey": "r", "projects": "b"}]})",
                    "application/json");
  });
  mock.start();
  TempDir empty_path;
  ScopedEnv tenant("AZURE_TENANT_ID", "tenant-1");
  ScopedEnv client("AZURE_CLIENT_ID", "client-1");
  ScopedEnv secret("AZURE_CLIENT_SECRET", "s3cr3t");
  ScopedEnv authority("AZURE_AUTHORITY_HOST", mock.url("/"));
  ScopedEnv path("PATH", empty_path.path().string());
  AuthzConfig cfg;
  cfg.table_name = "grants";
  cfg.account_url = mock.url("/acct.blob.core");
  TableAuthzStore store(cfg);
  auto rows = store.load_all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Grant{"user", "u1", {"a"}, "read", {"*"}, true}));
  EXPECT_EQ(seen_authorization, "Bearer tok-1");
  EXPECT_NE(seen_form.find("client_secret=s3cr3t"), std::string::npos);
  EXPECT_NE(seen_form.find("scope=https%3A%2F%2Fstorage.azure.com%2F.default"), std::string::npos);
  store.load_all();
  EXPECT_EQ(token_requests, 1);  // the token is kept until it nears its expiry
}

// -- the grant table in Azurite ---------------------------------------------------------------

// One Azurite Table service for the suite, on 127.0.0.1 and a free port, with an account and
// key made here. Skipped when the npm test peers are not installed.
class AzuriteTest : public kesto::testing::AzuriteSuite<kesto::testing::Azurite::Service::Table> {
 protected:
  static void SetUpTestSuite() {
    AzuriteSuite::SetUpTestSuite();
    account = service->account();
    key = service->key();
    port = service->port();
  }

  static std::string connection_string(const std::string& with_key) { return service->connection_string(with_key); }

  // A config for a table of its own.
  static AuthzConfig config(const std::string& with_key = key) {
    AuthzConfig cfg;
    cfg.enabled = true;
    cfg.table_name = "grants" + random_hex(5);
    cfg.connection_string = connection_string(with_key);
    return cfg;
  }

  static inline int port = 0;
  static inline std::string account;
  static inline std::string key;
};

TEST_F(AzuriteTest, PutGetListAndDelete) {
  TableAuthzStore store(config());
  EXPECT_TRUE(store.load_all().empty());
  EXPECT_FALSE(store.get("user", "nobody"));
  store.put("user", "u1", {.projects = "alpha,beta", .scope = "read"});
  store.put(
      "group", "g1",
      {.projects = "*", .scope = "admin", .zones = "specs,bugs", .enabled = false, .updated_by = "ops", .note = "n"});
  store.put("apikey", hash_key("kk_1"), {.projects = "alpha", .scope = "read"});
  EXPECT_EQ(store.get("user", "u1"), (Grant{"user", "u1", {"alpha", "beta"}, "read", {"*"}, true}));
  EXPECT_EQ(store.get("group", "g1"), (Grant{"group", "g1", {"*"}, "admin", {"bugs", "specs"}, false}));
  EXPECT_EQ(store.load_all().size(), 3u);

  // An update rewrites the row; a property the row had besides ours stays.
  azure::TableClient raw =
      azure::TableClient::from_connection_string(connection_string(key), store.config().table_name);
  raw.upsert_entity(Value{{"PartitionKey", "user"}, {"RowKey", "u1"}, {"extra", "kept"}});
  store.put("user", "u1", {.projects = "gamma", .scope = "admin", .note = "second"});
  auto entity = raw.get_entity("user", "u1");
  ASSERT_TRUE(entity);
  EXPECT_EQ((*entity)["extra"], "kept");
  EXPECT_EQ((*entity)["projects"], "gamma");
  EXPECT_EQ((*entity)["enabled"], true);
  EXPECT_EQ((*entity)["note"], "second");
  EXPECT_TRUE(std::regex_match((*entity)["updated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)")));

  store.remove("user", "u1");
  EXPECT_FALSE(store.get("user", "u1"));
  store.remove("user", "u1");  // already gone: no error
  EXPECT_EQ(store.load_all().size(), 2u);
}

TEST_F(AzuriteTest, RowsAsStoredAndKeysThatNeedQuoting) {
  TableAuthzStore store(config());
  azure::TableClient raw =
      azure::TableClient::from_connection_string(connection_string(key), store.config().table_name);
  raw.upsert_entity(Value{{"PartitionKey", "user"}, {"RowKey", "typed"}, {"projects", "a"}, {"enabled", "false"}});
  raw.upsert_entity(Value{{"PartitionKey", "User"}, {"RowKey", "capital"}, {"projects", "a"}});
  raw.upsert_entity(Value{{"PartitionKey", "robot"}, {"RowKey", "r"}, {"projects", "a"}});
  raw.upsert_entity(Value{{"PartitionKey", "group"}, {"RowKey", "bare"}});
  auto rows = store.load_all();
  ASSERT_EQ(rows.size(), 2u);
  for (const Grant& g : rows) {
    if (g.key == "typed") {
      EXPECT_FALSE(g.enabled);
    } else {
      EXPECT_EQ(g, (Grant{"group", "bare", {}, "read", {"*"}, true}));
    }
  }
  EXPECT_TRUE(store.get("User", "capital"));

  for (std::string k : {"o'brien@example.com", "a b+c%25&=", "caf\xc3\xa9 (x),y", "''"}) {
    store.put("user", k, {.projects = "p", .scope = "read"});
    auto got = store.get("user", k);
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(got->key, k);
    store.remove("user", k);
    EXPECT_FALSE(store.get("user", k)) << k;
  }
  for (std::string k : std::vector<std::string>{"a/b", "a\\b", "a#b", "a?b", std::string("a\x01") + "b"}) {
    EXPECT_THROW(store.put("user", k, {.projects = "p", .scope = "read"}), ValueError) << k;
    EXPECT_FALSE(store.get("user", k));
    EXPECT_THROW(store.remove("user", k), ValueError);
  }
}

TEST_F(AzuriteTest, PagesAreFollowed) {
  AuthzConfig cfg = config();
  TableAuthzStore store(cfg);
  for (int i = 0; i < 7; ++i) store.put("user", "u" + std::to_string(i), {.projects = "p", .scope = "read"});
  azure::TableClient raw = azure::TableClient::from_connection_string(connection_string(key), cfg.table_name);
  EXPECT_EQ(raw.list_entities(2).size(), 7u);
  EXPECT_EQ(store.load_all().size(), 7u);
}

TEST_F(AzuriteTest, FailuresAndTheResolverOverTheTable) {
  // A wrong key: listing fails with the service's refusal, the text names no key; get is none.
  std::string wrong(32, 'x');
  AuthzConfig bad = config(digest::base64_encode(wrong));
  TableAuthzStore refused(bad);
  try {
    refused.load_all();
    ADD_FAILURE();
  } catch (const azure::TableServiceError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(std::string(e.what()).find(digest::base64_encode(wrong)), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
  }
  EXPECT_FALSE(refused.get("user", "u1"));
  AuthzConfig unreachable = config();
  unreachable.connection_string =
      "DefaultEndpointsProtocol=http;AccountName=" + account + ";AccountKey=" + key +
      ";TableEndpoint=http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()) + "/" + account;
  TableAuthzStore down(unreachable);  // the failed create-table is ignored
  EXPECT_FALSE(down.get("user", "u1"));
  EXPECT_THROW(down.load_all(), http::ConnectionError);

  AuthzConfig cfg = config();
  TableAuthzStore store(cfg);
  store.put("apikey", hash_key("kk_read"), {.projects = "alpha", .scope = "read"});
  store.put("group", "ops", {.projects = "beta", .scope = "admin"});
  store.put("user", "u-off", {.projects = "*", .scope = "admin", .enabled = false});
  auto resolver = build_resolver(cfg);
  ASSERT_NE(resolver, nullptr);
  Effective eff = resolver->resolve(hash_key("kk_read"), std::nullopt, {"ops"});
  EXPECT_EQ(eff, (Effective{{"alpha", "beta"}, {"*"}, true}));
  EXPECT_EQ(resolver->resolve(std::nullopt, std::string("u-off"), {}), EMPTY);
}

}  // namespace
}  // namespace kesto::auth
