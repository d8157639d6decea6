#include "kesto/server/session.hpp"

#include <algorithm>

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

CallContext::CallContext(const mcp::RequestContext& request, auth::Caller caller, ServerState& state)
    : request_(request),
      caller_(std::move(caller)),
      state_(state),
      session_key_(server::session_key(&request, caller_)) {}

bool CallContext::admin() const {
  return auth::is_admin(caller_);
}

bool CallContext::server_admin() const {
  if (!admin()) return false;
  return !caller_.grant || caller_.grant->projects.count(auth::WILDCARD) > 0;
}

std::optional<auth::Effective> CallContext::grant() const {
  return auth::effective_grant(caller_);
}

const LoadedScope& CallContext::scope() const {
  if (scope_) return *scope_;
  auto settings = state_.settings();
  auto system = state_.system();
  if (!settings || !system) throw RuntimeError("kesto-server tools were called before main() initialized the system.");
  const std::string environment = state_.active_environment(*settings, session_key_);
  auto grant = this->grant();
  auto project = resolve_active_project(state_, *settings, grant, session_key_);
  if (!project) {
    std::string names;
    for (const auto& [slug, access] : projects_for_grant(*settings, *grant)) {
      names += (names.empty() ? "" : ", ") + slug;
    }
    throw RuntimeError("No project selected for this session. Call `use_project` first. Projects you can access: " +
                       (names.empty() ? std::string("NONE (access denied)") : names));
  }
  auto loaded = state_.system_for(*settings, *project, environment);
  if (*project == settings->project && environment == settings->environment) {
    scope_ = LoadedScope{settings, std::move(loaded)};
  } else {
    auto scoped = std::make_shared<const Settings>(
        settings->with_values({{"project", Value(*project)}, {"environment", Value(environment)}}));
    scope_ = LoadedScope{std::move(scoped), std::move(loaded)};
  }
  resolved_from_ = std::move(settings);
  return *scope_;
}

const LoadedScope& CallContext::registered_scope() const {
  const LoadedScope& loaded = scope();
  system::ProjectRegistry registry = system::open_registry(loaded.settings->persist_dir);
  if (registry.get(loaded.settings->project)) return loaded;
  system::resolve_project_id(*loaded.settings, registry, /*auto_register=*/true);
  scope_->system = state_.system_for(*resolved_from_, loaded.settings->project, loaded.settings->environment);
  return *scope_;
}

}  // namespace kesto::server
