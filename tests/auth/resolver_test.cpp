#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kesto/auth/resolver.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "support/test_support.hpp"

namespace kesto::auth {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;
using Set = std::set<std::string>;

class FakeTable : public GrantSource {
 public:
  std::vector<Grant> rows;
  std::atomic<int> reads{0};
  std::atomic<bool> fail{false};
  std::vector<Grant> load_all() override {
    ++reads;
    if (fail) throw RuntimeError("table unreachable");
    return rows;
  }
};

Grant row(std::string kind, std::string key, Set projects, std::string scope = READ, Set zones = {"*"},
          bool enabled = true) {
  return Grant{std::move(kind), std::move(key), std::move(projects), std::move(scope), std::move(zones), enabled};
}

TEST(AuthzConfig, FromTheEnvironment) {
  CleanKestoEnv clean;
  AuthzConfig d = AuthzConfig::from_env();
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.table_name, "kestoauthz");
  EXPECT_EQ(d.ttl_seconds, 60);
  EXPECT_FALSE(d.account_url);
  for (auto [value, expected] : std::vector<std::pair<std::string, bool>>{
           {" TRUE ", true}, {"on", true}, {"enabled", false}, {"2", false}, {"", false}}) {
    ScopedEnv e("KESTO_AUTHZ_ENABLED", value);
    EXPECT_EQ(AuthzConfig::from_env().enabled, expected) << value;
  }
  for (auto [value, expected] : std::vector<std::pair<std::string, std::int64_t>>{
           {" 90 ", 90}, {"2.5", 60}, {"word", 60}, {"0", 5}, {"3", 5}, {"-30", 5}, {"+7", 7}}) {
    ScopedEnv e("KESTO_AUTHZ_TTL", value);
    EXPECT_EQ(AuthzConfig::from_env().ttl_seconds, expected) << value;
  }
  {
    ScopedEnv e("KESTO_AUTHZ_TABLE", "   ");
    EXPECT_EQ(AuthzConfig::from_env().table_name, "");
  }
  ScopedEnv t("KESTO_AUTHZ_TABLE", " grants ");
  ScopedEnv u("KESTO_AUTHZ_ACCOUNT_URL", "   ");
  ScopedEnv c("KESTO_AUTHZ_CONNECTION_STRING", " UseDevelopmentStorage=true ");
  AuthzConfig cfg = AuthzConfig::from_env();
  EXPECT_EQ(cfg.table_name, "grants");
  EXPECT_FALSE(cfg.account_url);
  EXPECT_EQ(cfg.connection_string, "UseDevelopmentStorage=true");
}

class ResolverTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTable> table = std::make_shared<FakeTable>();
  double now = 100.0;
  AuthzResolver resolver{table, 60, [this] { return now; }};
};

TEST_F(ResolverTest, FailsClosedUntilTheFirstGoodRead) {
  table->fail = true;
  EXPECT_THROW(resolver.resolve(std::string("h"), std::nullopt), RuntimeError);
  EXPECT_THROW(resolver.resolve(std::string("h"), std::nullopt), RuntimeError);
  EXPECT_EQ(table->reads, 2);
  table->fail = false;
  table->rows = {row("apikey", "h", {"alpha"})};
  EXPECT_EQ(resolver.resolve(std::string("h"), std::nullopt).projects, Set{"alpha"});
}

TEST_F(ResolverTest, RereadsAtTheTtlAndKeepsLastGoodOnFailure) {
  table->rows = {row("apikey", "h", {"alpha"})};
  resolver.resolve(std::string("h"), std::nullopt);
  table->rows = {row("apikey", "h", {"beta"})};
  now += 59.99;
  EXPECT_EQ(resolver.resolve(std::string("h"), std::nullopt).projects, Set{"alpha"});
  EXPECT_EQ(table->reads, 1);
  now += 0.01;  // exactly at the time-to-live
  EXPECT_EQ(resolver.resolve(std::string("h"), std::nullopt).projects, Set{"beta"});
  EXPECT_EQ(table->reads, 2);
  now += 60;
  table->fail = true;
  LogCapture capture;
  EXPECT_EQ(resolver.resolve(std::string("h"), std::nullopt).projects, Set{"beta"});
  EXPECT_TRUE(capture.contains("authz: refresh failed, using last-good (table unreachable)"));
  resolver.resolve(std::string("h"), std::nullopt);
  EXPECT_EQ(table->reads, 4);  // no back-off: every resolve tries again while it fails
}

TEST_F(ResolverTest, ConcurrentDueCallersReadOnce) {
  table->rows = {row("apikey", "h", {"alpha"})};
  resolver.resolve(std::string("h"), std::nullopt);
  now += 120;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { resolver.resolve(std::string("h"), std::nullopt); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(table->reads, 2);
}

TEST_F(ResolverTest, IdentitiesAndUnion) {
  table->rows = {row("apikey", "h", {"A"}, READ),
                 row("group", "devs", {"B"}, ADMIN),
                 row("user", "sub-1", {"C"}),
                 row("group", "off", {"D"}, ADMIN, {"*"}, false),
                 row("group", "all", {"*", "A"}, READ, {"specs"}),
                 row("group", "noproj", {}, READ, {}),
                 row("group", "noproj-admin", {}, ADMIN, {}),
                 row("group", "zones", {"Z"}, READ, {"specs", "*"})};
  EXPECT_EQ(resolver.resolve(std::nullopt, std::nullopt), EMPTY);
  EXPECT_EQ(resolver.resolve(std::string(""), std::string("")), EMPTY);
  EXPECT_EQ(resolver.resolve(std::nullopt, std::nullopt, {"off"}), EMPTY);
  Effective key_and_group = resolver.resolve(std::string("h"), std::nullopt, {"devs", "devs"});
  EXPECT_EQ(key_and_group.projects, (Set{"A", "B"}));
  EXPECT_TRUE(key_and_group.admin);
  EXPECT_EQ(resolver.resolve(std::nullopt, std::string("sub-1"), {"devs"}).projects, (Set{"B", "C"}));
  Effective wildcard = resolver.resolve(std::nullopt, std::nullopt, {"all", "devs"});
  EXPECT_EQ(wildcard.projects, Set{"*"});
  EXPECT_EQ(resolver.resolve(std::nullopt, std::nullopt, {"zones"}).zones, Set{"*"});
  Effective nothing = resolver.resolve(std::nullopt, std::nullopt, {"noproj"});
  EXPECT_TRUE(nothing.is_empty());
  EXPECT_EQ(nothing.zones, Set{"*"});
  EXPECT_NE(nothing, EMPTY);
  Effective admin_only = resolver.resolve(std::nullopt, std::nullopt, {"noproj-admin"});
  EXPECT_TRUE(admin_only.admin);
  EXPECT_EQ(access_level(admin_only), "write");
  EXPECT_EQ(resolver.resolve(std::string("H"), std::nullopt), EMPTY);  // exact match only
}

TEST(AvailableProjects, SortedWithTheLevel) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(available_projects(Effective{{"*"}, {"*"}, false}, {"zeta", "alpha"}),
            (Pairs{{"alpha", "read"}, {"zeta", "read"}}));
  EXPECT_EQ(available_projects(Effective{{"alpha", "ghost"}, {"*"}, true}, {"zeta", "alpha"}),
            (Pairs{{"alpha", "write"}}));
  EXPECT_TRUE(available_projects(EMPTY, {"alpha"}).empty());
  EXPECT_EQ(access_level(Effective{{"a"}, {}, false}), "read");
}

}  // namespace
}  // namespace kesto::auth
