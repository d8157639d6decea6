#include "kesto/server/state.hpp"

#include "kesto/auth/context.hpp"
#include "kesto/mcp/context.hpp"
#include "kesto/server/identity.hpp"

namespace kesto::server {

KestoSystem build_read_only_system(const Settings& settings) {
  return build_system(settings, {nullptr, false, /*graph_read_only*/ true});
}

ServerState::ServerState(SystemBuilder builder) : builder_(std::move(builder)) {}

std::shared_ptr<const Settings> ServerState::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

void ServerState::set_settings(Settings settings) {
  auto published = std::make_shared<const Settings>(std::move(settings));
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(published);
}

void ServerState::set_system(KestoSystem system) {
  system_ = std::make_shared<const KestoSystem>(std::move(system));
}

std::optional<std::string> ServerState::session_project(const std::string& key) const {
  std::lock_guard lock(session_lock_);
  auto it = session_project_.find(key);
  if (it == session_project_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ServerState::session_environment(const std::string& key) const {
  std::lock_guard lock(session_lock_);
  auto it = session_env_.find(key);
  if (it == session_env_.end()) return std::nullopt;
  return it->second;
}

void ServerState::set_session_project(const std::string& key, std::string project) {
  std::lock_guard lock(session_lock_);
  session_project_[key] = std::move(project);
}

void ServerState::set_session_environment(const std::string& key, std::string environment) {
  std::lock_guard lock(session_lock_);
  session_env_[key] = std::move(environment);
}

std::string ServerState::active_environment(const Settings& settings, const std::string& session_key) const {
  auto stored = session_environment(session_key);
  return stored ? *stored : settings.environment;
}

std::shared_ptr<const KestoSystem> ServerState::cached(const Pair& pair) const {
  std::shared_lock lock(systems_mutex_);
  auto it = systems_env_.find(pair);
  return it == systems_env_.end() ? nullptr : it->second;
}

std::shared_ptr<const KestoSystem> ServerState::system_for(const Settings& settings, const std::string& project,
                                                           const std::optional<std::string>& environment) {
  const std::string env = environment ? *environment : settings.environment;
  if (system_ && project == settings.project && env == settings.environment) return system_;
  Pair pair{project, env};
  if (auto found = cached(pair)) return found;
  std::lock_guard build_lock(systems_lock_);
  if (auto found = cached(pair)) return found;
  Settings scoped = settings.with_values({{"project", Value(project)}, {"environment", Value(env)}});
  auto built = std::make_shared<const KestoSystem>(builder_(scoped));
  std::unique_lock store_lock(systems_mutex_);
  systems_env_.emplace(pair, built);
  return built;
}

std::size_t ServerState::cached_system_count() const {
  std::shared_lock lock(systems_mutex_);
  return systems_env_.size();
}

std::string session_key(const mcp::RequestContext* context) {
  if (context) {
    if (auto header = context->headers.get("mcp-session-id"); header && !header->empty()) return *header;
    if (!context->session_identity.empty()) return "obj-" + context->session_identity;
  }
  if (auto bound = auth::current_session_id(); bound && !bound->empty()) return *bound;
  return std::string(local_session_id);
}

}  // namespace kesto::server
