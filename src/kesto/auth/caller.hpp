#pragma once

// Who the caller of one request is: the scopes of its verified bearer token, its resolved grant
// and its MCP session id. The bearer middleware binds them for exactly one request; the tools
// read them. With nothing bound (stdio, an HTTP server without a verifier, code outside any
// request) the caller is the local owner and passes every admin check, except while a bearer
// middleware is installed (see AuthenticationRequired): then an unbound caller has no rights.
//
// Where the readers look, innermost first:
// - a PrincipalBinding opened on the calling thread (bindings nest and unwind in reverse);
// - else the principal the bearer middleware put into the MCP request context installed on
//   the calling thread (mcp::current_request(), whose `binding` holds a
//   std::shared_ptr<const PrincipalSnapshot>);
// - else nothing is bound.
// Work handed to another thread sees nothing unless the handler passes it a captured
// PrincipalSnapshot (capture_principal) and reinstates it there with a PrincipalBinding, or
// hands over a copy of the request context and installs it there.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto/auth/authz.hpp"
#include "kesto/core/value.hpp"

namespace kesto::auth {

inline constexpr const char* SCOPE_READ = "kesto.read";
inline constexpr const char* SCOPE_ADMIN = "kesto.admin";

// An accepted bearer token as the verifiers return it.
struct AccessToken {
  std::string token;
  std::string client_id;
  std::vector<std::string> scopes;
  std::optional<std::string> subject;
  std::optional<Value> claims;  // the verified JWT's claims (OIDC only)
};

// The three request-scoped values at one moment.
struct PrincipalSnapshot {
  std::optional<std::set<std::string>> principal;
  std::optional<Effective> grant;
  std::optional<std::string> session_id;
};

// Binds values for the current thread until destroyed, then restores what was bound before
// (bindings nest). The first constructor binds the principal alone and leaves the grant and
// session id as they are.
class PrincipalBinding {
 public:
  explicit PrincipalBinding(std::optional<std::set<std::string>> scopes);
  PrincipalBinding(std::optional<std::set<std::string>> scopes, std::optional<Effective> grant,
                   std::optional<std::string> session_id);
  // Reinstates a snapshot captured on another thread.
  explicit PrincipalBinding(const PrincipalSnapshot& snapshot);
  ~PrincipalBinding();
  PrincipalBinding(const PrincipalBinding&) = delete;
  PrincipalBinding& operator=(const PrincipalBinding&) = delete;

 private:
  bool had_binding_;
  PrincipalSnapshot previous_;
};

// While at least one object of this kind lives anywhere in the process, authentication is
// required: a caller with neither a principal nor a grant bound is no local owner, so
// require_admin answers false and current_grant answers EMPTY. The bearer middleware
// holds one for as long as it exists. Thread safe.
class AuthenticationRequired {
 public:
  AuthenticationRequired();
  ~AuthenticationRequired();
  AuthenticationRequired(const AuthenticationRequired&) = delete;
  AuthenticationRequired& operator=(const AuthenticationRequired&) = delete;
};

// Whether an AuthenticationRequired object lives.
bool authentication_required();

// The bound scopes, or none.
std::optional<std::set<std::string>> current_principal();
// The bound grant, or none; EMPTY for an unbound caller while authentication is
// required.
std::optional<Effective> current_grant();
// The bound MCP session id, or none.
std::optional<std::string> current_session_id();
// What the readers see now, to hand to a worker thread.
PrincipalSnapshot capture_principal();

// Whether the caller may run changing tools: a bound grant decides alone; else an unbound
// principal is the local owner (refused while authentication is required); else SCOPE_ADMIN
// must be among the scopes.
bool require_admin();

// The token's scopes as a set (empty when it has none).
std::set<std::string> scopes_from_access_token(const AccessToken& token);

}  // namespace kesto::auth
