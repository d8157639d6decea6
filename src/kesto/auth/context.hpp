#pragma once

// Who the caller of one request is: the scopes of its verified bearer token, its resolved grant
// and its MCP session id. The bearer middleware binds them around the handling of one request;
// the tools read them. With nothing bound (stdio, an HTTP server without a verifier, code outside
// any request) the caller is the local owner and passes every admin check.
//
// Bindings belong to the thread that handles the request. Work handed to another thread sees
// nothing unless the handler passes a captured PrincipalSnapshot and reinstates it there with
// a PrincipalBinding.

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
  std::optional<authz::Effective> grant;
  std::optional<std::string> session_id;
};

// Binds values for the current thread until destroyed, then restores what was bound before
// (bindings nest). The first constructor binds the principal alone and leaves the grant and
// session id as they are.
class PrincipalBinding {
 public:
  explicit PrincipalBinding(std::optional<std::set<std::string>> scopes);
  PrincipalBinding(std::optional<std::set<std::string>> scopes, std::optional<authz::Effective> grant,
                   std::optional<std::string> session_id);
  // Reinstates a snapshot captured on another thread.
  explicit PrincipalBinding(const PrincipalSnapshot& snapshot);
  ~PrincipalBinding();
  PrincipalBinding(const PrincipalBinding&) = delete;
  PrincipalBinding& operator=(const PrincipalBinding&) = delete;

 private:
  PrincipalSnapshot previous_;
};

std::optional<std::set<std::string>> current_principal();
std::optional<authz::Effective> current_grant();
std::optional<std::string> current_session_id();
PrincipalSnapshot capture_principal();

// Whether the caller may run changing tools: a bound grant decides alone; else an unbound
// principal is the local owner; else SCOPE_ADMIN must be among the scopes.
bool require_admin();

// The token's scopes as a set (empty when it has none).
std::set<std::string> scopes_from_access_token(const AccessToken& token);

}  // namespace kesto::auth
