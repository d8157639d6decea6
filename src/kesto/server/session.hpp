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

// The scope of the current call. Throws RuntimeError "kesto-server tools were called before
// main() initialized the system." before start-up, and "No project selected for this session.
// Call `use_project` first. Projects you can access: ..." for a grant with no selectable
// project; errors of building the system pass through. Reads the grant bound on this thread.
LoadedScope require_loaded(ServerState& state, const mcp::RequestContext& context);

// The scope of a call that is about to write: `scope` (from require_loaded) when its project is
// registered; else the project is registered first, as a writer registers it (the lowest free
// id, the scope's environment, logged "Registered project ... as id=..."), and the scope is
// resolved again, so that nothing is ever written under an ephemeral id. Registry errors pass
// through.
LoadedScope registered_scope(ServerState& state, const mcp::RequestContext& context, LoadedScope scope);

}  // namespace kesto::server
