#pragma once

// The in-memory state every kesto-server tool reads: the settings of the process, the system
// of the default project and environment, whether the transport is local, the per-session
// choices of project and environment, and the cache of systems assembled on demand for other
// pairs. Nothing of it is persisted.
//
// Locking: three plain mutexes, never held two at once.
// - The session lock guards both session maps.
// - The systems lock guards building and storing a missing system; a look-up that finds its
//   pair cached does not take it, so it never waits for a build in progress. (The map itself
//   is read under a separate reader lock held only for the look-up or the insert, which makes
//   the unlocked look-up safe against a concurrent store.)
// - The settings lock is taken by the tools that change the configuration (the env file, the
//   runtime overrides and the settings record together). Readers of the settings and of the
//   overrides take no lock of their own: settings() hands out the record published at that
//   moment, whole, and it stays valid while the reader holds it.
//
// The server never writes the process environment: the values its command line and its
// configuration tools give to configuration variables are its runtime overrides, which win
// over the process environment wherever the server reads a variable.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kesto/core/config.hpp"
#include "kesto/core/mutex.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::mcp {
struct RequestContext;
}
namespace kesto::auth {
struct Caller;
}

namespace kesto::server {

// Builds the system of one settings record.
using SystemBuilder = std::function<system::KestoSystem(const Settings&)>;

// The loads of rerank models' cross-encoders off the first query's path, one background thread
// per reranker: a failed load is logged as a warning ("reranker warm-up failed for <model> —
// <error>") and tried again by the first query. Destruction waits for every load still
// running. Thread safe.
class RerankerWarmups {
 public:
  RerankerWarmups() = default;
  RerankerWarmups(const RerankerWarmups&) = delete;
  RerankerWarmups& operator=(const RerankerWarmups&) = delete;
  ~RerankerWarmups();

  // Starts loading the reranker's cross-encoder unless a load of it was started before; does
  // nothing for none.
  void start(const std::shared_ptr<rerankers::FastEmbedReranker>& reranker);

 private:
  Mutex mutex_;
  std::set<const rerankers::FastEmbedReranker*> started_ KESTO_GUARDED_BY(mutex_);
  std::vector<std::thread> running_ KESTO_GUARDED_BY(mutex_);
};

// The builder used by the server: build_system with the graph opened read-only, and the
// warm-up of the system's reranker started on `warmups`, so the first query does not wait for
// it.
system::KestoSystem build_read_only_system(const Settings& settings, RerankerWarmups& warmups);

class ServerState {
 public:
  // The most systems the cache keeps besides the default one.
  static constexpr std::size_t kDefaultCacheCapacity = 16;

  // An empty builder is build_read_only_system with the warm-ups this state owns (waited for
  // when the state ends).
  explicit ServerState(SystemBuilder builder = {}, std::size_t cache_capacity = kDefaultCacheCapacity);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // A system of the settings from this state's builder (for start-up's default system).
  // Errors of the build pass through.
  system::KestoSystem build(const Settings& settings);

  // The settings record published last, or none before start-up loaded it. Thread safe.
  std::shared_ptr<const Settings> settings() const;
  // Publishes a new record; readers holding the old one keep it. Callers that also change
  // the process environment hold settings_lock() around both. Thread safe.
  void set_settings(Settings settings);
  std::mutex& settings_lock() { return settings_lock_; }

  // The value this server gives a configuration variable (such as "KESTO_TOP_K") in place of
  // the process environment's, or none. Thread safe.
  std::optional<std::string> runtime_override(const std::string& variable) const;
  // The variable as this server sees it: its runtime override, else the process environment's
  // text (possibly empty), else none. Thread safe.
  std::optional<std::string> config_value(const std::string& variable) const;
  // The runtime override of `variable` as a whole number, or none when it has no override or
  // the override is not one. Thread safe.
  std::optional<std::int64_t> runtime_int(const std::string& variable) const;
  // Sets the runtime override of `variable`. Callers that also persist it or reload the
  // settings hold settings_lock() around all of it. Thread safe.
  void set_runtime_override(const std::string& variable, std::string value);
  // This process's environment with every runtime override written in, for a child (such as
  // kesto-ingest) that must see the configuration this server sees. Thread safe.
  std::map<std::string, std::string> child_environment() const;
  // The overrides that name a settings field (KESTO_ and the field in capitals), by field name,
  // for load_settings. Thread safe.
  SettingsOverrides settings_overrides() const;

  // The default system, or none before start-up built it. Set by start-up before any
  // transport runs; replaced only when it was built under an ephemeral id and its project has
  // been registered since (see system_for). Thread safe.
  std::shared_ptr<const system::KestoSystem> system() const;
  void set_system(system::KestoSystem system);

  bool local_transport() const { return local_transport_; }
  void set_local_transport(bool local) { local_transport_ = local; }

  // The stored choice of a session key, or none. Thread safe (session lock).
  std::optional<std::string> session_project(const std::string& key) const;
  std::optional<std::string> session_environment(const std::string& key) const;
  void set_session_project(const std::string& key, std::string project);
  void set_session_environment(const std::string& key, std::string environment);

  // The environment a call works on: the one stored for its session key, else the
  // settings' environment.
  std::string active_environment(const Settings& settings, const std::string& session_key) const;

  // The system of (project, environment) for the given settings: the default system when the
  // pair is the settings' own and the default system is set; else the cached system of the
  // pair, built on first use on a copy of the settings with project and environment replaced
  // (environment: the settings' own when none). Concurrent first calls for one pair build it
  // once; a failed build caches nothing and its error reaches the caller. When a new system
  // would make the cache exceed its capacity, the least recently used entry is released (a
  // caller still holding it keeps it alive until done). A system built while its project was
  // not registered (under an ephemeral id) is checked against the registry, read afresh, at
  // each call, and built again once the project is registered, whoever registered it (this
  // server, or a child ingest). Thread safe.
  std::shared_ptr<const system::KestoSystem> system_for(const Settings& settings, const std::string& project,
                                                        const std::optional<std::string>& environment = std::nullopt);

  // How many systems the cache holds (the default system is never among them).
  std::size_t cached_system_count() const;

 private:
  using Pair = std::pair<std::string, std::string>;
  struct CacheEntry {
    std::shared_ptr<const system::KestoSystem> system;
    std::shared_ptr<std::atomic<std::uint64_t>> last_used;
    bool provisional = false;  // built while its project was not registered
  };
  // The cached system of the pair, or none; none as well for a provisional entry whose project
  // is registered now.
  std::shared_ptr<const system::KestoSystem> cached(const Settings& settings, const Pair& pair) const
      KESTO_EXCLUDES(systems_mutex_);
  std::shared_ptr<const system::KestoSystem> default_system_for(const Settings& settings)
      KESTO_EXCLUDES(systems_lock_, systems_mutex_);

  SystemBuilder builder_;
  std::size_t cache_capacity_;
  mutable std::atomic<std::uint64_t> use_clock_{0};

  mutable SharedMutex settings_mutex_;  // publication of settings_ and the overrides
  std::shared_ptr<const Settings> settings_ KESTO_GUARDED_BY(settings_mutex_);
  std::map<std::string, std::string> runtime_overrides_ KESTO_GUARDED_BY(settings_mutex_);
  std::mutex settings_lock_;

  std::shared_ptr<const system::KestoSystem> system_ KESTO_GUARDED_BY(systems_mutex_);
  bool system_provisional_ KESTO_GUARDED_BY(systems_mutex_) = false;
  bool local_transport_ = false;

  mutable Mutex session_lock_;
  std::map<std::string, std::string> session_project_ KESTO_GUARDED_BY(session_lock_);
  std::map<std::string, std::string> session_env_ KESTO_GUARDED_BY(session_lock_);

  Mutex systems_lock_;                 // build and store
  mutable SharedMutex systems_mutex_;  // the map's own reader lock
  std::map<Pair, CacheEntry> systems_env_ KESTO_GUARDED_BY(systems_mutex_);

  RerankerWarmups warmups_;  // last: its loads are waited for before anything else goes
};

// The session key of a call: the request's mcp-session-id header, else "obj-" and the
// identity of its MCP session, else the caller's session id as the access-control middleware
// established it; local_session_id when it has none of these (or outside any request).
std::string session_key(const mcp::RequestContext* context, const auth::Caller& caller);

}  // namespace kesto::server
