#include "kesto/auth/table_store.hpp"

#include <algorithm>

#include "kesto/core/clock.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::auth {

namespace {

std::set<std::string> names_of(const Value& entity, const char* property) {
  auto it = entity.find(property);
  if (it == entity.end() || !is_truthy(*it)) return {};
  if (!it->is_string()) throw TypeError(std::string("grant row property '") + property + "' is not text");
  return csv(it->get<std::string>());
}

bool enabled_of(const Value& entity) {
  auto it = entity.find("enabled");
  if (it == entity.end()) return true;
  if (it->is_string()) {
    // A text is read as a switch, so that "false" typed into the table disables the row.
    return switch_text_on(it->get<std::string>());
  }
  return is_truthy(*it);
}

std::string text_of(const Value& entity, const char* property) {
  auto it = entity.find(property);
  if (it == entity.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

azure::TableClient open_table(const AuthzConfig& cfg) {
  if (cfg.connection_string && !cfg.connection_string->empty()) {
    return azure::TableClient::from_connection_string(*cfg.connection_string, cfg.table_name);
  }
  if (cfg.account_url && !cfg.account_url->empty()) {
    std::string endpoint = *cfg.account_url;
    for (std::size_t at = endpoint.find(".blob."); at != std::string::npos; at = endpoint.find(".blob.", at + 7)) {
      endpoint.replace(at, 6, ".table.");
    }
    return azure::TableClient::for_endpoint(endpoint, cfg.table_name,
                                            std::make_shared<azure::DefaultAzureCredential>());
  }
  throw ValueError("authz enabled but neither KESTO_AUTHZ_CONNECTION_STRING nor KESTO_AUTHZ_ACCOUNT_URL is set.");
}

}  // namespace

Grant grant_from_entity(std::string kind, std::string key, const Value& entity) {
  Grant grant;
  grant.kind = std::move(kind);
  grant.key = std::move(key);
  grant.projects = names_of(entity, "projects");
  auto scope = entity.find("scope");
  grant.scope = scope != entity.end() && is_truthy(*scope)
                    ? (scope->is_string() ? scope->get<std::string>() : str(*scope))
                    : std::string(READ);
  grant.zones = names_of(entity, "zones");
  if (grant.zones.empty()) grant.zones = {WILDCARD};
  grant.enabled = enabled_of(entity);
  return grant;
}

TableAuthzStore::TableAuthzStore(const AuthzConfig& cfg) : cfg_(cfg), table_(open_table(cfg)) {
  try {
    table_.create_table();
  } catch (const std::exception&) {
    // An existing table, a credential without the right to create one or an unreachable
    // service: the first real operation reports what matters.
  }
}

std::vector<Grant> TableAuthzStore::load_all() {
  std::vector<Grant> grants;
  for (const Value& entity : table_.list_entities()) {
    std::string kind = text_of(entity, "PartitionKey");
    if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end()) continue;
    grants.push_back(grant_from_entity(kind, text_of(entity, "RowKey"), entity));
  }
  return grants;
}

std::optional<Grant> TableAuthzStore::get(const std::string& kind, const std::string& key) const {
  try {
    return fetch(kind, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Grant> TableAuthzStore::fetch(const std::string& kind, const std::string& key) const {
  auto entity = table_.get_entity(kind, key);
  if (!entity) return std::nullopt;
  return grant_from_entity(kind, key, *entity);
}

void TableAuthzStore::put(const std::string& kind, const std::string& key, const GrantRow& row) const {
  Value entity = Value::object();
  entity["PartitionKey"] = kind;
  entity["RowKey"] = key;
  entity["projects"] = row.projects;
  entity["scope"] = row.scope;
  entity["zones"] = row.zones;
  entity["enabled"] = row.enabled;
  entity["updated_by"] = row.updated_by;
  entity["note"] = row.note;
  entity["updated_at"] = utc_timestamp_micros();
  table_.upsert_entity(entity);
}

void TableAuthzStore::remove(const std::string& kind, const std::string& key) const {
  table_.delete_entity(kind, key);
}

std::shared_ptr<AuthzResolver> build_resolver(std::optional<AuthzConfig> cfg) {
  AuthzConfig config = cfg ? std::move(*cfg) : AuthzConfig::from_env();
  if (!config.enabled) return nullptr;
  auto store = std::make_shared<TableAuthzStore>(config);
  return std::make_shared<AuthzResolver>(std::move(store), static_cast<double>(config.ttl_seconds));
}

}  // namespace kesto::auth
