// kesto-authz end to end: the real binary in a temp home against Azurite's table service.

#include <gtest/gtest.h>

#include <regex>

#include "kesto/auth/key_service.hpp"
#include "kesto/auth/table_store.hpp"
#include "kesto/azure/table_client.hpp"
#include "kesto/core/process.hpp"
#include "support/azurite.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto::auth {
namespace {

using kesto::testing::TempDir;

const std::string kNoTable =
    "Set KESTO_AUTHZ_ACCOUNT_URL or KESTO_AUTHZ_CONNECTION_STRING (and optionally KESTO_AUTHZ_TABLE, default "
    "'kestoauthz').\n";

class AuthzCli : public kesto::testing::AzuriteSuite<kesto::testing::Azurite::Service::Table> {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    if (azurite_missing()) return;
    cfg.table_name = "cli" + kesto::testing::random_hex(5);
    cfg.connection_string = service->connection_string();
    env = kesto::testing::program_environment(home.path());
    env["KESTO_AUTHZ_CONNECTION_STRING"] = *cfg.connection_string;
    env["KESTO_AUTHZ_TABLE"] = cfg.table_name;
    env["USERNAME"] = "maria.lindqvist";
  }

  process::RunResult authz(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                           std::optional<process::Environment> with_env = std::nullopt) {
    std::vector<std::string> argv{KESTO_BIN_DIR "/kesto-authz"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.env = with_env ? *with_env : env;
    options.input = std::move(input);
    options.timeout = std::chrono::seconds(60);
    return process::run(argv, options);
  }

  TableAuthzStore store() { return TableAuthzStore(cfg); }
  Value entity(const std::string& kind, const std::string& key) {
    auto raw = azure::TableClient::from_connection_string(*cfg.connection_string, cfg.table_name);
    return raw.get_entity(kind, key).value_or(Value());
  }

  TempDir home;
  AuthzConfig cfg;
  process::Environment env;
};

TEST_F(AuthzCli, NoTableConfiguredExitsTwoForEverySubcommandButValidation) {
  process::Environment bare = env;
  bare.erase("KESTO_AUTHZ_CONNECTION_STRING");
  bare["KESTO_AUTHZ_ACCOUNT_URL"] = "   ";  // blank counts as unset
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"},
           {"set-group", "platform-eng", "--projects", "payments-api", "--scope", "read"},
           {"set-user", "u-17", "--projects", "*", "--scope", "admin"},
           {"add-key", "--projects", "*", "--scope", "read"},
           {"register-key", "--key", "kk_x", "--projects", "*", "--scope", "read"},
           {"remove", "group", "platform-eng"},
           {"show", "--group", "platform-eng"},
       }) {
    auto r = authz(args, std::nullopt, bare);
    EXPECT_EQ(r.exit_code, 2) << args.front();
    EXPECT_EQ(r.err, kNoTable) << args.front();
    EXPECT_EQ(r.out, "") << args.front();  // add-key shows no key
  }
  // A blank --projects is reported before the table is looked for.
  auto blank = authz({"set-group", "platform-eng", "--projects", "   ", "--scope", "read"}, std::nullopt, bare);
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "--projects is required (use '*' for all)\n");
  auto serve = authz({"serve", "--port", "0"}, std::nullopt, bare);
  EXPECT_EQ(serve.exit_code, 2);
  EXPECT_EQ(serve.err, "No authz Table configured (set KESTO_AUTHZ_CONNECTION_STRING or KESTO_AUTHZ_ACCOUNT_URL).\n");
}

TEST_F(AuthzCli, ParserRefusalsExitTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"grant"},
           {"list", "--all"},
           {"set-group", "g", "--projects", "*", "--scope", "owner"},
           {"set-group", "g", "--scope", "read"},
           {"set-user", "--projects", "*", "--scope", "read"},
           {"register-key", "--projects", "*", "--scope", "read"},
           {"remove", "team", "x"},
           {"remove", "group"},
           {"serve", "--port", "eighty"},
       }) {
    auto r = authz(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "<none>" : args.front());
    EXPECT_NE(r.err.find("usage: kesto-authz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  }
}

TEST_F(AuthzCli, SetListAndRemoveRows) {
  auto empty = authz({"list"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  auto set = authz({"set-group", "platform-eng", "--projects", "payments-api,ledger", "--scope", "read", "--zones",
                    "specs,bugs", "--note", "base grant ✓"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "set group 'platform-eng': projects=payments-api,ledger scope=read zones=specs,bugs\n");
  EXPECT_EQ(entity("group", "platform-eng")["note"], "base grant ✓");
  EXPECT_EQ(entity("group", "platform-eng")["updated_by"], "maria.lindqvist");
  // Without --note the earlier note is replaced by the empty text.
  ASSERT_EQ(authz({"set-group", "platform-eng", "--projects", "payments-api,ledger", "--scope", "read"}).exit_code, 0);
  EXPECT_EQ(entity("group", "platform-eng")["note"], "");

  auto disabled = authz({"set-user", "u-2291", "--projects", "ledger,*", "--scope", "admin", "--disabled"});
  EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "disabled user 'u-2291': projects=ledger,* scope=admin zones=*\n");
  EXPECT_FALSE(store().get("user", "u-2291")->enabled);
  ASSERT_EQ(authz({"set-user", "Zed", "--projects", "ledger", "--scope", "read", "--zones", ""}).exit_code, 0);
  ASSERT_EQ(authz({"register-key", "--key", "kk_legacy_Ci", "--projects", "*", "--scope", "read"}).exit_code, 0);

  auto list = authz({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  const std::string hash = hash_key("kk_legacy_Ci");
  auto pad = [](std::string s, std::size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); };
  // The lists read as --projects and --zones take them, so a line can be given back to the tool.
  EXPECT_EQ(list.out, "apikey  " + hash + " projects=* scope=read zones=*\n" + "group   " + pad("platform-eng", 40) +
                          " projects=ledger,payments-api scope=read zones=*\n" + "user    " + pad("Zed", 40) +
                          " projects=ledger scope=read zones=*\n" + "user    " + pad("u-2291", 40) +
                          " projects=*,ledger scope=admin zones=* (disabled)\n");
  // The blank before "projects=" is the 49th character of a line with a short key.
  EXPECT_EQ(list.out.find("\ngroup") + 1 + 48, list.out.find(" projects=ledger,payments"));

  auto removed = authz({"remove", "user", "u-2291", "--raw-key"});
  EXPECT_EQ(removed.out, "removed user 'u-2291'\n");
  EXPECT_FALSE(store().get("user", "u-2291"));
  // A row that is not there is not reported as removed.
  auto missing = authz({"remove", "group", "does-not-exist"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "no group grant 'does-not-exist' to remove\n");
}

TEST_F(AuthzCli, KeysAreShownOnceAndCanComeFromStandardInput) {
  auto added = authz({"add-key", "--label", "ci-runner", "--projects", "payments-api", "--scope", "read", "--disabled",
                      "--note", "ignored"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      added.out, m,
      std::regex("API key created \u2014 store it now, it is NOT recoverable:\n  (kk_[A-Za-z0-9_-]{43})\n"
                 "\\(label='ci-runner' projects=payments-api scope=read\\)\n")))
      << added.out;
  const std::string key = m[1];
  Value row = entity("apikey", hash_key(key));
  EXPECT_EQ(row["enabled"], true);
  EXPECT_EQ(row["note"], "ci-runner");
  auto second = authz({"add-key", "--projects", "*", "--scope", "admin"});
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out.find(key), std::string::npos);
  EXPECT_EQ(store().load_all().size(), 2u);

  // A key read from standard input: hashed as the line holds it, never printed.
  const std::string secret = "kk_from_a_vault_ÄÖ";
  auto reg = authz({"register-key", "--key", "-", "--projects", "ledger", "--scope", "admin"}, secret + "\n");
  EXPECT_EQ(reg.exit_code, 0) << reg.err;
  EXPECT_EQ(reg.out, "registered existing key (hash stored): projects=ledger scope=admin\n");
  EXPECT_EQ(reg.out.find(secret) + reg.err.find(secret), 2 * std::string::npos);
  ASSERT_TRUE(store().get("apikey", hash_key(secret)));
  ASSERT_EQ(authz({"register-key", "--key", "-", "--projects", "ledger", "--scope", "admin"}, secret).exit_code, 0);
  EXPECT_EQ(store().load_all().size(), 3u);

  auto shown = authz({"show", "--key", "-"}, secret + "\n");
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out, "effective permissions:\n  projects: ledger\n  zones:    *\n  admin:    yes\n");

  auto removed = authz({"remove", "apikey", "-", "--raw-key"}, secret + "\n");
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "removed apikey '" + hash_key(secret) + "'\n");
  EXPECT_FALSE(store().get("apikey", hash_key(secret)));
}

TEST_F(AuthzCli, AnEmptyKeyOnStandardInputIsRefused) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"register-key", "--key", "-", "--projects", "*", "--scope", "admin"},
                                             {"remove", "apikey", "-", "--raw-key"}}) {
    auto r = authz(args, "\n");
    EXPECT_EQ(r.exit_code, 1) << args.front();
    EXPECT_EQ(r.err, "no key on standard input\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(store().load_all().empty());
  // For show an empty key is no key, as an empty --key is.
  auto shown = authz({"show", "--key", "-"}, "");
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_NE(shown.out.find("NONE (denied)"), std::string::npos);
  // A port outside the TCP range is refused before anything listens.
  auto port = authz({"serve", "--port", "70000"});
  EXPECT_EQ(port.exit_code, 1);
  EXPECT_NE(port.err.find("port must be 0-65535, got 70000"), std::string::npos) << port.err;
}

TEST_F(AuthzCli, ShowResolvesLikeTheServer) {
  auto s = store();
  s.put("group", "platform-eng", GrantRow{"payments-api", "read", "specs"});
  s.put("group", "auditors", GrantRow{"ledger", "read", "bugs"});
  s.put("group", "everyone", GrantRow{"*", "read"});
  s.put("user", "u-off", GrantRow{"*", "admin", "*", false});
  s.put("user", "u-admin-only", GrantRow{"", "admin"});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  const std::string head = "effective permissions:\n";
  for (const Case& c : std::vector<Case>{
           {{"show"}, head + "  projects: NONE (denied)\n  zones:    none\n  admin:    no\n", 1},
           {{"show", "--key", ""}, head + "  projects: NONE (denied)\n  zones:    none\n  admin:    no\n", 1},
           {{"show", "--subject", "u-off"}, head + "  projects: NONE (denied)\n  zones:    none\n  admin:    no\n", 1},
           {{"show", "--subject", "u-admin-only"},
            head + "  projects: NONE (denied)\n  zones:    *\n  admin:    yes\n",
            1},
           {{"show", "--group", "platform-eng", "--group", "auditors"},
            head + "  projects: ledger,payments-api\n  zones:    bugs,specs\n  admin:    no\n",
            0},
           {{"show", "--group", "auditors", "--group", "everyone"},
            head + "  projects: *\n  zones:    *\n  admin:    no\n",
            0},
       }) {
    auto r = authz(c.args);
    EXPECT_EQ(r.out, c.out) << c.args.size();
    EXPECT_EQ(r.exit_code, c.code) << r.err;
  }
}

TEST_F(AuthzCli, WhoWroteTheRowAndTableFailures) {
  process::Environment e = env;
  e["USERNAME"] = "";
  e["USER"] = "jonas";
  ASSERT_EQ(authz({"set-group", "g1", "--projects", "*", "--scope", "read"}, std::nullopt, e).exit_code, 0);
  EXPECT_EQ(entity("group", "g1")["updated_by"], "jonas");
  e.erase("USERNAME");
  e.erase("USER");
  ASSERT_EQ(authz({"set-group", "g2", "--projects", "*", "--scope", "read"}, std::nullopt, e).exit_code, 0);
  EXPECT_EQ(entity("group", "g2")["updated_by"], "kesto-authz");

  // A refused credential: exit 1 with the error, and add-key shows no key.
  process::Environment refused = env;
  refused["KESTO_AUTHZ_CONNECTION_STRING"] = service->connection_string(std::string(44, 'A'));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"add-key", "--projects", "*", "--scope", "read"}, {"show", "--subject", "u-1"}}) {
    auto r = authz(args, std::nullopt, refused);
    EXPECT_EQ(r.exit_code, 1) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    EXPECT_FALSE(r.err.empty());
  }
}

// kesto-boot runs the auto-seed before it hands over, and a failing table never stops it.
TEST_F(AuthzCli, BootSeedsTheListedKeysThenHandsOver) {
  process::Environment e = env;
  e["KESTO_AUTHZ_AUTOSEED"] = "1";
  e["KESTO_ADMIN_API_KEYS"] = "kk_boot_admin";
  e["KESTO_API_KEYS"] = "kk_boot_reader";
  e["KESTO_HOME"] = (home.path() / "kesto").string();
  process::RunOptions options;
  options.env = e;
  options.timeout = std::chrono::seconds(60);
  auto r = process::run({KESTO_BIN_DIR "/kesto-boot", "echo", "handed over"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "handed over\n");
  EXPECT_NE(r.err.find("authz autoseed: seeded 1 admin + 1 user grant(s)."), std::string::npos) << r.err;
  EXPECT_EQ(store().get("apikey", hash_key("kk_boot_admin"))->scope, "admin");

  e["KESTO_AUTHZ_CONNECTION_STRING"] = service->connection_string(std::string(44, 'A'));
  options.env = e;
  auto failed = process::run({KESTO_BIN_DIR "/kesto-boot", "echo", "handed over"}, options);
  EXPECT_EQ(failed.exit_code, 0) << failed.err;
  EXPECT_EQ(failed.out, "handed over\n");
  EXPECT_NE(failed.err.find("ERROR:kesto.boot:kesto-boot: authz autoseed skipped ("), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find(") \u2014 continuing."), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace kesto::auth
