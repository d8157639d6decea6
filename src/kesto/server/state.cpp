#include "kesto/server/state.hpp"

#include "kesto/auth/context.hpp"
#include "kesto/mcp/context.hpp"
#include "kesto/server/identity.hpp"

namespace kesto::server {

KestoSystem build_read_only_system(const Settings& settings) {
  return build_system(settings, {nullptr, false, /*graph_read_only*/ true});
}

ServerState::ServerState(SystemBuilder builder, std::size_t cache_capacity)
    : builder_(std::move(builder)), cache_capacity_(cache_capacity == 0 ? 1 : cache_capacity) {}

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
  if (it == systems_env_.end()) return nullptr;
  // The stamp is atomic so that a reader holding only the shared lock may refresh it.
  it->second.last_used->store(++use_clock_, std::memory_order_relaxed);
  return it->second.system;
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
  while (systems_env_.size() >= cache_capacity_) {
    auto oldest = systems_env_.begin();
    for (auto it = systems_env_.begin(); it != systems_env_.end(); ++it) {
      if (it->second.last_used->load(std::memory_order_relaxed) <
          oldest->second.last_used->load(std::memory_order_relaxed))
        oldest = it;
    }
    systems_env_.erase(oldest);
  }
  systems_env_.emplace(pair, CacheEntry{built, std::make_shared<std::atomic<std::uint64_t>>(++use_clock_)});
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
