#pragma once

// How kesto-server reaches the background scheduler of source bindings and the bearer-token
// access control of the HTTP transport: through the hooks below, which tests replace. Empty
// hooks mean no scheduler starts, and (on the HTTP path) the server refuses to start whenever
// the settings ask for credentials it could not check.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kesto/core/config.hpp"
#include "kesto/mcp/http.hpp"

namespace kesto::server {

// What the scheduler start needs of the scheduler module.
struct SchedulerHooks {
  // Whether the scheduler is opted into (read afresh at each call).
  std::function<bool()> is_enabled;
  // Claims the single-writer lock of the store directory; false when another live process
  // holds it. Errors of the file system propagate.
  std::function<bool(const std::filesystem::path& persist_dir)> acquire_lock;
  // Builds the scheduler of one location and returns its never-returning loop.
  std::function<std::function<void()>(const std::filesystem::path& persist_dir, const std::string& env_name,
                                      const std::string& location)>
      build;

  bool present() const { return is_enabled && acquire_lock && build; }
};

// The hooks of the scheduler module.
SchedulerHooks default_scheduler_hooks();

// What the HTTP start-up needs of access control, for one server.
class HttpAccessControl {
 public:
  virtual ~HttpAccessControl() = default;
  // Builds the token verifier of the settings, with `read_keys` (the --api-keys flag) in place
  // of KESTO_API_KEYS when given; false when they configure none. Construction errors (an OIDC
  // mode without issuer or audience) propagate.
  virtual bool build_verifier(const Settings& settings, const std::optional<std::string>& read_keys) = 0;
  // Builds the grant resolver; false while the grant map is off. Call after build_verifier.
  virtual bool build_resolver() = 0;
  // The middleware around the whole application: requests to an exempt path pass without a
  // token; every other request needs a bearer token the verifier accepts (401
  // {"error": "missing_bearer_token"} without one, 403 {"error": "invalid_token"} when
  // rejected) and runs with the caller's scopes, grant and MCP session id bound in its
  // context, and a stable identity of the caller (never the token itself) in
  // `caller_identity`, which ties each MCP session to the caller that opened it. Call after
  // build_verifier returned true.
  virtual mcp::Middleware middleware(const std::set<std::string>& exempt_paths,
                                     const std::pair<std::string, std::string>& group_claims) = 0;
};

// The bearer-token access control: API keys or OIDC tokens, and the grant map when it is on.
std::unique_ptr<HttpAccessControl> default_access_control();

// Whether the settings ask for a token verifier: the OIDC mode, or API keys in `read_keys`
// (when given, else KESTO_API_KEYS) or KESTO_ADMIN_API_KEYS (comma-separated, blanks ignored).
// Used to refuse start-up, rather than serve without checks, when no access control is
// available.
bool credentials_configured(const Settings& settings, const std::optional<std::string>& read_keys = std::nullopt);

}  // namespace kesto::server
