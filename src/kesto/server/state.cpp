#include "kesto/server/state.hpp"

#include <charconv>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "kesto/auth/caller.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/text.hpp"
#include "kesto/embedders/onnx_runtime.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/mcp/context.hpp"
#include "kesto/server/identity.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::server {

namespace {

// Logged under the assembly's name, beside the reranker's other messages.
Logger warmup_log() {
  return get_logger("kesto.factory");
}

}  // namespace

RerankerWarmups::~RerankerWarmups() {
  std::vector<std::thread> joining;
  {
    MutexLock lock(mutex_);
    joining.swap(running_);
  }
  for (auto& thread : joining) thread.join();
}

void RerankerWarmups::start(const std::shared_ptr<rerankers::FastEmbedReranker>& reranker) {
  if (!reranker) return;
  MutexLock lock(mutex_);
  if (!started_.insert(reranker.get()).second) return;
  running_.emplace_back([reranker] {
    try {
      reranker->model();
    } catch (const std::exception& e) {
      warmup_log().warning("reranker warm-up failed for %s \u2014 %s", reranker->model_name(), e.what());
    }
  });
}

system::KestoSystem build_read_only_system(const Settings& settings, RerankerWarmups& warmups) {
  system::KestoSystem system = system::build_system(settings, {.graph_read_only = true});
  warmups.start(system::build_reranker(settings));
  // The first graph call answers from the tables while the resident graph is built.
  if (auto* graph = dynamic_cast<graph::SqliteGraphStore*>(system.graph.get())) graph->warm_up();
  return system;
}

ServerState::ServerState(SystemBuilder builder, std::size_t cache_capacity)
    : builder_(builder ? std::move(builder) : SystemBuilder([this](const Settings& settings) {
        return build_read_only_system(settings, warmups_);
      })),
      cache_capacity_(cache_capacity == 0 ? 1 : cache_capacity) {}

system::KestoSystem ServerState::build(const Settings& settings) {
  return builder_(settings);
}

std::shared_ptr<const Settings> ServerState::settings() const {
  ReaderLock lock(settings_mutex_);
  return settings_;
}

void ServerState::set_settings(Settings settings) {
  auto published = std::make_shared<const Settings>(std::move(settings));
  WriterLock lock(settings_mutex_);
  settings_ = std::move(published);
}

std::optional<std::string> ServerState::runtime_override(const std::string& variable) const {
  ReaderLock lock(settings_mutex_);
  auto found = runtime_overrides_.find(variable);
  if (found == runtime_overrides_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> ServerState::config_value(const std::string& variable) const {
  if (auto value = runtime_override(variable)) return value;
  return env_text(variable.c_str());
}

std::optional<std::int64_t> ServerState::runtime_int(const std::string& variable) const {
  auto value = runtime_override(variable);
  if (!value) return std::nullopt;
  const std::string digits = text::strip(*value);
  std::int64_t number = 0;
  auto [end, failure] =
      std::from_chars(digits.data() + (digits.starts_with('+') ? 1 : 0), digits.data() + digits.size(), number);
  if (failure != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return number;
}

void ServerState::set_runtime_override(const std::string& variable, std::string value) {
  WriterLock lock(settings_mutex_);
  runtime_overrides_[variable] = std::move(value);
}

std::map<std::string, std::string> ServerState::child_environment() const {
  std::map<std::string, std::string> env = process::current_environment();
  ReaderLock lock(settings_mutex_);
  for (const auto& [variable, value] : runtime_overrides_) env[variable] = value;
  return env;
}

SettingsOverrides ServerState::settings_overrides() const {
  SettingsOverrides fields;
  ReaderLock lock(settings_mutex_);
  for (const auto& [variable, value] : runtime_overrides_) {
    if (auto field = field_for_variable(variable)) fields[*field] = value;
  }
  return fields;
}

namespace {

// Whether the registry of the store holds the project now. An unreadable registry counts as
// not holding it: the system stays as it is and a build would report the fault.
bool registered(const Settings& settings, const std::string& project) {
  try {
    return system::open_registry(settings.persist_dir).contains(project);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::shared_ptr<const system::KestoSystem> ServerState::system() const {
  ReaderLock lock(systems_mutex_);
  return system_;
}

void ServerState::set_system(system::KestoSystem system) {
  const bool provisional = !registered(system.settings, system.settings.project);
  auto published = std::make_shared<const system::KestoSystem>(std::move(system));
  WriterLock lock(systems_mutex_);
  system_ = std::move(published);
  system_provisional_ = provisional;
}

std::optional<std::string> ServerState::session_project(const std::string& key) const {
  MutexLock lock(session_lock_);
  auto it = session_project_.find(key);
  if (it == session_project_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ServerState::session_environment(const std::string& key) const {
  MutexLock lock(session_lock_);
  auto it = session_env_.find(key);
  if (it == session_env_.end()) return std::nullopt;
  return it->second;
}

void ServerState::set_session_project(const std::string& key, std::string project) {
  MutexLock lock(session_lock_);
  session_project_[key] = std::move(project);
}

void ServerState::set_session_environment(const std::string& key, std::string environment) {
  MutexLock lock(session_lock_);
  session_env_[key] = std::move(environment);
}

std::string ServerState::active_environment(const Settings& settings, const std::string& session_key) const {
  auto stored = session_environment(session_key);
  return stored ? *stored : settings.environment;
}

std::shared_ptr<const system::KestoSystem> ServerState::cached(const Settings& settings, const Pair& pair) const {
  std::shared_ptr<const system::KestoSystem> found;
  bool provisional = false;
  {
    ReaderLock lock(systems_mutex_);
    auto it = systems_env_.find(pair);
    if (it == systems_env_.end()) return nullptr;
    // The stamp is atomic so that a reader holding only the shared lock may refresh it.
    it->second.last_used->store(++use_clock_, std::memory_order_relaxed);
    found = it->second.system;
    provisional = it->second.provisional;
  }
  // The registry is read outside the lock; a provisional system must not outlive the
  // registration of its project.
  if (provisional && registered(settings, pair.first)) return nullptr;
  return found;
}

std::shared_ptr<const system::KestoSystem> ServerState::default_system_for(const Settings& settings) {
  auto current = system();
  if (!current) return nullptr;
  {
    ReaderLock lock(systems_mutex_);
    if (!system_provisional_) return current;
  }
  if (!registered(settings, settings.project)) return current;
  MutexLock build_lock(systems_lock_);
  {
    ReaderLock lock(systems_mutex_);
    if (!system_provisional_) return system_;
  }
  auto built = std::make_shared<const system::KestoSystem>(builder_(settings));
  WriterLock store_lock(systems_mutex_);
  system_ = built;
  system_provisional_ = false;
  return built;
}

std::shared_ptr<const system::KestoSystem> ServerState::system_for(const Settings& settings, const std::string& project,
                                                                   const std::optional<std::string>& environment) {
  const std::string env = environment ? *environment : settings.environment;
  if (project == settings.project && env == settings.environment) {
    if (auto found = default_system_for(settings)) return found;
  }
  Pair pair{project, env};
  if (auto found = cached(settings, pair)) return found;
  MutexLock build_lock(systems_lock_);
  if (auto found = cached(settings, pair)) return found;
  Settings scoped = settings.with_values({{"project", Value(project)}, {"environment", Value(env)}});
  // Read before the build: a registration that lands during it leaves the entry provisional,
  // so the next call builds again instead of keeping an ephemeral id.
  const bool provisional = !registered(settings, project);
  auto built = std::make_shared<const system::KestoSystem>(builder_(scoped));
  WriterLock store_lock(systems_mutex_);
  systems_env_.erase(pair);
  while (systems_env_.size() >= cache_capacity_) {
    auto oldest = systems_env_.begin();
    for (auto it = systems_env_.begin(); it != systems_env_.end(); ++it) {
      if (it->second.last_used->load(std::memory_order_relaxed) <
          oldest->second.last_used->load(std::memory_order_relaxed))
        oldest = it;
    }
    systems_env_.erase(oldest);
  }
  systems_env_.emplace(pair,
                       CacheEntry{built, std::make_shared<std::atomic<std::uint64_t>>(++use_clock_), provisional});
  return built;
}

std::size_t ServerState::cached_system_count() const {
  ReaderLock lock(systems_mutex_);
  return systems_env_.size();
}

std::string session_key(const mcp::RequestContext* context, const auth::Caller& caller) {
  if (context) {
    if (auto header = context->headers.get("mcp-session-id"); header && !header->empty()) return *header;
    if (!context->session_identity.empty()) return "obj-" + context->session_identity;
  }
  if (caller.session_id && !caller.session_id->empty()) return *caller.session_id;
  return std::string(local_session_id);
}

}  // namespace kesto::server
