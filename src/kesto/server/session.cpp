#include "kesto/server/session.hpp"

#include <algorithm>

#include "kesto/auth/caller.hpp"
#include "kesto/auth/resolver.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::server {

bool local_multiproject() {
  return env_flag("KESTO_LOCAL_MULTIPROJECT");
}

std::vector<std::string> registered_projects(const Settings& settings) {
  std::vector<std::string> slugs;
  try {
    system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
    for (const system::ProjectRecord* record : registry.projects()) slugs.push_back(record->slug);
  } catch (const std::exception& failure) {
    get_logger("kesto.mcp_server").warning("project registry unreadable \u2014 %s", failure.what());
  }
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

std::vector<std::pair<std::string, std::string>> projects_for_grant(const Settings& settings,
                                                                    const auth::Effective& grant) {
  return auth::available_projects(grant, registered_projects(settings));
}

std::optional<std::string> resolve_active_project(ServerState& state, const Settings& settings,
                                                  const std::optional<auth::Effective>& grant,
                                                  const std::string& session_key) {
  if (!grant) {
    if (local_multiproject()) {
      if (auto stored = state.session_project(session_key)) return stored;
    }
    return settings.project;
  }
  // The registry is read before the session lock is taken.
  auto allowed = projects_for_grant(settings, *grant);
  auto reaches = [&](const std::string& slug) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const auto& entry) { return entry.first == slug; });
  };
  if (auto stored = state.session_project(session_key); stored && reaches(*stored)) return stored;
  if (allowed.size() == 1) {
    state.set_session_project(session_key, allowed.front().first);
    return allowed.front().first;
  }
  return std::nullopt;
}

LoadedScope require_loaded(ServerState& state, const mcp::RequestContext& context) {
  auto settings = state.settings();
  auto system = state.system();
  if (!settings || !system) throw RuntimeError("kesto-server tools were called before main() initialized the system.");
  const std::string key = session_key(&context);
  const std::string environment = state.active_environment(*settings, key);
  auto grant = auth::current_grant();
  auto project = resolve_active_project(state, *settings, grant, key);
  if (!project) {
    std::string names;
    for (const auto& [slug, access] : projects_for_grant(*settings, *grant)) {
      names += (names.empty() ? "" : ", ") + slug;
    }
    throw RuntimeError("No project selected for this session. Call `use_project` first. Projects you can access: " +
                       (names.empty() ? std::string("NONE (access denied)") : names));
  }
  if (*project == settings->project && environment == settings->environment) {
    return {settings, state.system_for(*settings, *project, environment)};
  }
  auto scoped = std::make_shared<const Settings>(
      settings->with_values({{"project", Value(*project)}, {"environment", Value(environment)}}));
  return {scoped, state.system_for(*settings, *project, environment)};
}

LoadedScope registered_scope(ServerState& state, const mcp::RequestContext& context, LoadedScope scope) {
  system::ProjectRegistry registry = system::open_registry(scope.settings->persist_dir);
  if (registry.get(scope.settings->project)) return scope;
  system::resolve_project_id(*scope.settings, registry, /*auto_register=*/true);
  return require_loaded(state, context);
}

}  // namespace kesto::server
