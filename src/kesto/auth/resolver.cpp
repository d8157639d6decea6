#include "kesto/auth/resolver.hpp"

#include <algorithm>

#include "kesto/core/clock.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"

namespace kesto::auth {

AuthzConfig AuthzConfig::from_env() {
  AuthzConfig cfg;
  cfg.enabled = env_flag("KESTO_AUTHZ_ENABLED");
  if (auto table = env_text("KESTO_AUTHZ_TABLE")) cfg.table_name = text::strip(*table);
  cfg.account_url = env_trimmed("KESTO_AUTHZ_ACCOUNT_URL");
  cfg.connection_string = env_trimmed("KESTO_AUTHZ_CONNECTION_STRING");
  cfg.ttl_seconds = env_int("KESTO_AUTHZ_TTL", 60, 5);
  return cfg;
}

AuthzResolver::AuthzResolver(std::shared_ptr<GrantSource> store, double ttl_seconds, Clock clock)
    : store_(std::move(store)), ttl_(ttl_seconds), clock_(std::move(clock)), cache_(std::make_shared<const Map>()) {}

void AuthzResolver::load() {
  auto rows = store_->load_all();
  auto map = std::make_shared<Map>();
  for (auto& row : rows) map->insert_or_assign({row.kind, row.key}, std::move(row));
  std::atomic_store(&cache_, std::shared_ptr<const Map>(std::move(map)));
  loaded_at_ = clock_.now();
}

void AuthzResolver::maybe_refresh() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!loaded_at_) {
    load();
    return;
  }
  if (clock_.now() - *loaded_at_ >= ttl_) {
    try {
      load();
    } catch (const std::exception& e) {
      get_logger("kesto.authz").warning("authz: refresh failed, using last-good (%s)", e.what());
    }
  }
}

Effective AuthzResolver::resolve(const std::optional<std::string>& api_key_hash,
                                 const std::optional<std::string>& subject, const std::vector<std::string>& groups) {
  maybe_refresh();
  std::shared_ptr<const Map> map = std::atomic_load(&cache_);
  std::vector<Grant> kept;
  auto take = [&](const std::string& kind, const std::string& key) {
    auto it = map->find({kind, key});
    if (it != map->end() && it->second.enabled) kept.push_back(it->second);
  };
  if (api_key_hash && !api_key_hash->empty()) take("apikey", *api_key_hash);
  if (subject && !subject->empty()) take("user", *subject);
  for (const auto& g : groups) take("group", g);
  return union_of(kept);
}

Effective union_of(const std::vector<Grant>& grants) {
  if (grants.empty()) return EMPTY;
  Effective eff;
  for (const auto& g : grants) {
    eff.projects.insert(g.projects.begin(), g.projects.end());
    eff.zones.insert(g.zones.begin(), g.zones.end());
    if (g.scope == ADMIN) eff.admin = true;
  }
  if (eff.projects.count(WILDCARD)) eff.projects = {WILDCARD};
  if (eff.zones.empty() || eff.zones.count(WILDCARD)) eff.zones = {WILDCARD};
  return eff;
}

std::string access_level(const Effective& eff) {
  return eff.admin ? "write" : "read";
}

std::vector<std::pair<std::string, std::string>> available_projects(const Effective& eff,
                                                                    const std::vector<std::string>& all_projects) {
  std::vector<std::string> chosen;
  bool all = eff.projects.count(WILDCARD) > 0;
  for (const auto& p : all_projects) {
    if (all || eff.projects.count(p)) chosen.push_back(p);
  }
  std::sort(chosen.begin(), chosen.end());
  std::vector<std::pair<std::string, std::string>> out;
  std::string level = access_level(eff);
  for (auto& p : chosen) out.emplace_back(std::move(p), level);
  return out;
}

}  // namespace kesto::auth
