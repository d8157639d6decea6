#include "kesto/auth/key_service.hpp"

#include "kesto/core/digest.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/random.hpp"
#include "kesto/core/text.hpp"

namespace kesto::auth {

namespace {

const Logger& logger() {
  static const Logger instance("kesto.authz_service");
  return instance;
}

}  // namespace

std::string new_key() {
  return KEY_PREFIX + digest::base64url_encode(random_bytes(32));
}

std::unique_ptr<TableAuthzStore> open_store() {
  AuthzConfig cfg = AuthzConfig::from_env();
  const bool has_connection = cfg.connection_string && !cfg.connection_string->empty();
  const bool has_url = cfg.account_url && !cfg.account_url->empty();
  if (!has_connection && !has_url) return nullptr;
  try {
    return std::make_unique<TableAuthzStore>(cfg);
  } catch (const std::exception& e) {
    logger().warning("authz store unavailable: %s", e);
    return nullptr;
  }
}

std::string register_key(const TableAuthzStore& store, const std::string& raw_key, const std::string& projects,
                         const std::string& scope, const std::string& zones, const std::string& label,
                         const std::string& by) {
  std::string hash = hash_key(raw_key);
  store.put("apikey", hash, GrantRow{projects, scope, zones, true, by, label});
  return hash;
}

bool seed_key_if_absent(const TableAuthzStore& store, const std::string& raw_key, const std::string& projects,
                        const std::string& scope, const std::string& label) {
  if (store.fetch("apikey", hash_key(raw_key))) return false;
  register_key(store, raw_key, projects, scope, "*", label, "bootstrap");
  return true;
}

std::vector<Grant> list_grants(TableAuthzStore& store) {
  return store.load_all();
}

void revoke(const TableAuthzStore& store, const std::string& kind, const std::string& key) {
  store.remove(kind, key);
}

std::vector<std::string> parse_key_list(const std::optional<std::string>& value) {
  std::string text = value.value_or("");
  for (char& c : text) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string> keys;
  for (std::string& piece : text::split_whitespace(text)) {
    std::string key = text::strip(piece);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

std::map<std::string, int> autoseed_from_env() {
  std::map<std::string, int> seeded{{"admin", 0}, {"user", 0}};
  if (!truthy(env_text("KESTO_AUTHZ_AUTOSEED"))) return seeded;
  auto store = open_store();
  if (!store) {
    logger().info("authz autoseed skipped: no Table backend configured.");
    return seeded;
  }
  const std::string user_projects = env_trimmed("KESTO_AUTOSEED_USER_PROJECTS").value_or(WILDCARD);
  for (const std::string& key : parse_key_list(env_text("KESTO_ADMIN_API_KEYS"))) {
    if (seed_key_if_absent(*store, key, WILDCARD, ADMIN, "bootstrap-admin")) ++seeded["admin"];
  }
  for (const std::string& key : parse_key_list(env_text("KESTO_API_KEYS"))) {
    if (seed_key_if_absent(*store, key, user_projects, READ, "bootstrap-user")) ++seeded["user"];
  }
  if (seeded["admin"] > 0 || seeded["user"] > 0) {
    logger().info("authz autoseed: seeded %d admin + %d user grant(s).", seeded["admin"], seeded["user"]);
  }
  return seeded;
}

}  // namespace kesto::auth
