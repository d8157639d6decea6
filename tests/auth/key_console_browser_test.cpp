// The key-admin console in a real headless browser: Debian's chromium driven by puppeteer-core
// from the npm test peers, against `kesto-authz serve` on 127.0.0.1 and Azurite's table service.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "kesto/auth/table_store.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/process.hpp"
#include "support/azurite.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto::auth {
namespace {

namespace fs = std::filesystem;

// Where puppeteer-core is installed: KESTO_TEST_PEERS_MODULES, else the test peers' folder.
fs::path peer_modules() {
  if (auto dir = env_nonempty("KESTO_TEST_PEERS_MODULES")) return *dir;
  return fs::path(KESTO_TEST_FIXTURES).parent_path() / "peers" / "node_modules";
}

TEST(KeyConsoleBrowser, ListCreateDeleteAsAnOperatorWould) {
  const fs::path modules = peer_modules();
  if (!fs::exists(modules / "puppeteer-core" / "package.json")) GTEST_SKIP() << "puppeteer-core is not installed";
  auto chromium = process::which("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  auto node = process::which("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  kesto::testing::Azurite service(kesto::testing::Azurite::Service::Table);
  if (!service.installed()) GTEST_SKIP() << "the npm test peers (Azurite) are not installed";
  ASSERT_TRUE(service.ready()) << service.log();

  AuthzConfig cfg;
  cfg.table_name = "browser" + kesto::testing::random_hex(5);
  cfg.connection_string = service.connection_string();
  TableAuthzStore store(cfg);
  store.put("group", "platform-eng", GrantRow{"payments-api", "read"});
  store.put("group", "<img src=x onerror=window.__pwned=1>", GrantRow{"<b>boom</b>,ledger", "read"});
  store.put("user", "u-2291", GrantRow{"ledger", "admin", "*", false});

  kesto::testing::TempDir home;
  process::Environment env = kesto::testing::program_environment(home.path());
  env["KESTO_AUTHZ_CONNECTION_STRING"] = *cfg.connection_string;
  env["KESTO_AUTHZ_TABLE"] = cfg.table_name;
  env["KESTO_ADMIN_API_KEYS"] = "kk_browser_env_admin";
  env["ADMIN_KEY"] = "kk_browser_env_admin";
  env["PUPPETEER_MODULES"] = modules.string();
  env["CHROMIUM"] = chromium->string();
  const fs::path screenshot = fs::path(KESTO_BIN_DIR).parent_path() / "key-console.png";
  fs::remove(screenshot);
  process::RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(120);
  auto r = process::run({node->string(), KESTO_TEST_FIXTURES "/../auth/key_console_browser.cjs",
                         KESTO_BIN_DIR "/kesto-authz", screenshot.string()},
                        options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("console stopped with 0"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(screenshot));

  // What the clicks did to the table.
  EXPECT_FALSE(store.get("group", "platform-eng"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("new key hash source: (kk_[A-Za-z0-9_-]{43})")));
  const std::string made = hash_key(m[1].str());
  EXPECT_EQ(store.get("apikey", made), (Grant{"apikey", made, {"ledger", "payments-api"}, "admin", {"*"}, true}));
  EXPECT_EQ(store.load_all().size(), 3u);
}

}  // namespace
}  // namespace kesto::auth
