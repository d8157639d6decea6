#pragma once

// What a tool call works on: the settings view and system of the calling session's active
// project and environment, resolved from the session's choices, the caller's grant and the
// local multi-project switch.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto/auth/authz.hpp"
#include "kesto/auth/caller.hpp"
#include "kesto/mcp/context.hpp"
#include "kesto/server/state.hpp"

namespace kesto::server {

// The settings view and system of one call. `settings` names the active project and
// environment.
struct LoadedScope {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<const system::KestoSystem> system;
};

// Whether KESTO_LOCAL_MULTIPROJECT is on (read from the process environment at each call):
// without a grant, any registered project may then be selected by the trusted local owner.
bool local_multiproject();

// The slugs of the projects registered in the store directory, sorted; empty when the registry
// cannot be read.
std::vector<std::string> registered_projects(const Settings& settings);

// The projects the grant reaches among the registered ones, sorted, each with its access level
// ("write" or "read").
std::vector<std::pair<std::string, std::string>> projects_for_grant(const Settings& settings,
                                                                    const auth::Effective& grant);

// The active project of the call. With a grant: the stored choice of the session while the
// grant still reaches it, else the only project the grant reaches (then stored for the
// session), else none. Without a grant: the stored choice in local multi-project mode, else
// the settings' project. Thread safe.
std::optional<std::string> resolve_active_project(ServerState& state, const Settings& settings,
                                                  const std::optional<auth::Effective>& grant,
                                                  const std::string& session_key);

// One tool call as its body sees it, built by the tool dispatcher once per call: the request's
// transport context, the caller, the session key the session's choices are kept under, and
// the call's scope, resolved at its first use and the same for the rest of the call. Not
// thread safe: a call's body uses it on one thread at a time, and copies what a worker needs.
class CallContext {
 public:
  // `request` and `state` must outlive the object.
  CallContext(const mcp::RequestContext& request, auth::Caller caller, ServerState& state);

  const mcp::RequestContext& request() const { return request_; }
  const auth::Caller& caller() const { return caller_; }
  // session_key() of the request and the caller.
  const std::string& session_key() const { return session_key_; }
  // Whether the caller may run changing tools (auth::is_admin).
  bool admin() const;
  // Whether the caller may change what is shared by every project (the server's settings, the
  // default project): an admin whose grant, when there is one, covers every project ("*").
  bool server_admin() const;
  // The caller's grant (auth::effective_grant).
  std::optional<auth::Effective> grant() const;

  // The scope of the call. Throws RuntimeError "kesto-server tools were called before main()
  // initialized the system." before start-up, and "No project selected for this session. Call
  // `use_project` first. Projects you can access: ..." for a grant with no selectable project;
  // errors of building the system pass through. A failure is not kept: the next use tries
  // again.
  const LoadedScope& scope() const;

  // The scope of a call that is about to write: scope() when its project is registered; else
  // the project is registered first, as a writer registers it (the lowest free id, the scope's
  // environment, logged "Registered project ... as id=..."), and the scope's system is fetched
  // again for the same settings, so that nothing is ever written under an ephemeral id; later
  // uses of scope() see it. Errors of scope() and of the registry pass through.
  const LoadedScope& registered_scope() const;

 private:
  const mcp::RequestContext& request_;
  auth::Caller caller_;
  ServerState& state_;
  std::string session_key_;
  // The settings the scope was resolved from, and the scope.
  mutable std::shared_ptr<const Settings> resolved_from_;
  mutable std::optional<LoadedScope> scope_;
};

}  // namespace kesto::server
