// The console's admin gate and the server's token verifier read KESTO_ADMIN_API_KEYS the same
// way: a key passes the gate by the list exactly when the server takes it as an admin key.

#include <gtest/gtest.h>

#include <algorithm>

#include "kesto/auth/key_console.hpp"
#include "kesto/auth/verifiers.hpp"
#include "kesto/core/env.hpp"
#include "support/azurite.hpp"
#include "support/test_support.hpp"

namespace kesto::auth {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;

class ConsoleAdminListTest : public kesto::testing::AzuriteSuite<kesto::testing::Azurite::Service::Table> {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    if (azurite_missing()) return;
    AuthzConfig cfg;
    cfg.table_name = "adminlist" + kesto::testing::random_hex(5);
    cfg.connection_string = service->connection_string();
    store = std::make_unique<TableAuthzStore>(cfg);
  }

  // Whether the server's verifier, built from the environment, grants the admin scope.
  static bool server_admin(const std::string& key) {
    const auto verifier = ApiKeyVerifier({}, parse_keys(env_text("KESTO_ADMIN_API_KEYS").value_or("")));
    const auto token = verifier.verify_token(key);
    return token && std::find(token->scopes.begin(), token->scopes.end(), SCOPE_ADMIN) != token->scopes.end();
  }

  CleanKestoEnv clean_;
  std::unique_ptr<TableAuthzStore> store;
};

TEST_F(ConsoleAdminListTest, TheGateSplitsTheListAsTheServerDoes) {
  struct Case {
    const char* list;
    const char* key;
    bool admin;
  };
  const Case cases[] = {
      {"kk_7fQ2mZ, kk_Lw9xR4", "kk_7fQ2mZ", true},
      {"kk_7fQ2mZ, kk_Lw9xR4", "kk_Lw9xR4", true},
      {",,kk_7fQ2mZ,,", "kk_7fQ2mZ", true},
      // White space alone separates nothing: the piece is one key, blanks and all.
      {"kk_7fQ2mZ, kk_Lw9xR4 kk_Pq3Vn8", "kk_Lw9xR4", false},
      {"kk_7fQ2mZ, kk_Lw9xR4 kk_Pq3Vn8", "kk_Pq3Vn8", false},
      {"kk_7fQ2mZ, kk_Lw9xR4 kk_Pq3Vn8", "kk_Lw9xR4 kk_Pq3Vn8", true},
      {"kk_7fQ2mZ\nkk_Lw9xR4", "kk_7fQ2mZ", false},
      {"kk_7fQ2mZ\tkk_Lw9xR4", "kk_Lw9xR4", false},
      {"  kk_Ünïcødé-schlüssel  ", "kk_Ünïcødé-schlüssel", true},
      {"kk_7fQ2mZ", "kk_7fQ2m", false},
      {"", "kk_7fQ2mZ", false},
  };
  for (const Case& c : cases) {
    ScopedEnv admins("KESTO_ADMIN_API_KEYS", c.list);
    EXPECT_EQ(is_admin(*store, std::string(c.key)), c.admin) << c.list << " / " << c.key;
    EXPECT_EQ(server_admin(c.key), c.admin) << c.list << " / " << c.key;
  }
}

}  // namespace
}  // namespace kesto::auth
