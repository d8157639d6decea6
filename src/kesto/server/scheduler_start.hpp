#pragma once

// Starting the source-binding scheduler inside the server process.

#include <string>

#include "kesto/server/seams.hpp"
#include "kesto/server/state.hpp"

namespace kesto::server {

// Starts the scheduler of `location` ("local" or "cloud") on a detached background thread,
// once per process, and returns whether it started. Nothing starts (silently) when the
// hooks are absent, the opt-in is off or the settings are not loaded; a "local" server first
// claims the store's lock and logs "scheduler: another local instance holds the lock; not
// starting." when another process holds it. Errors of the lock, the construction or the
// thread start propagate. The thread never delays process exit. Call from the main thread.
bool start_scheduler(const ServerState& state, const std::string& location, const SchedulerHooks& hooks);

}  // namespace kesto::server
