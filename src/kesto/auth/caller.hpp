#pragma once

// Who the caller of one request is: the scopes of its verified bearer token, its resolved grant
// and its MCP session id. The bearer middleware establishes them for exactly one request and
// puts them into that request's context (bind_caller); the dispatcher of the tool calls reads
// them back once per call (caller_of) and hands the value to the tool body, which passes it on
// to whatever needs it, on its own thread or another. A caller with nothing established
// (stdio, an HTTP server without a verifier) is the local owner and passes every admin check,
// except while a bearer middleware is installed (see AuthenticationRequired): then such a
// caller has no rights.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto/auth/authz.hpp"
#include "kesto/core/value.hpp"
#include "kesto/mcp/context.hpp"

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

// The caller of one request. A plain value: copies are independent.
struct Caller {
  // The token's scopes; none when nothing was established.
  std::optional<std::set<std::string>> principal;
  // The resolved grant; none when no grant resolver is configured.
  std::optional<Effective> grant;
  // The request's mcp-session-id header, when a grant resolver is configured.
  std::optional<std::string> session_id;
};

// Puts `caller` into the request's context, for the tool calls of that request.
void bind_caller(mcp::RequestContext& context, Caller caller);

// The caller that bind_caller put into the context; a caller with nothing established when
// nothing was bound, or when another layer's record is there.
Caller caller_of(const mcp::RequestContext& context);

// While at least one object of this kind lives anywhere in the process, authentication is
// required: a caller with neither a principal nor a grant is no local owner, so is_admin
// answers false and effective_grant answers EMPTY. The bearer middleware holds one for as
// long as it exists. Thread safe.
class AuthenticationRequired {
 public:
  AuthenticationRequired();
  ~AuthenticationRequired();
  AuthenticationRequired(const AuthenticationRequired&) = delete;
  AuthenticationRequired& operator=(const AuthenticationRequired&) = delete;
};

// Whether an AuthenticationRequired object lives.
bool authentication_required();

// The caller's grant, or none; EMPTY for a caller with nothing established while
// authentication is required.
std::optional<Effective> effective_grant(const Caller& caller);

// Whether the caller may run changing tools: a grant decides alone; else a caller without a
// principal is the local owner (refused while authentication is required); else SCOPE_ADMIN
// must be among the scopes.
bool is_admin(const Caller& caller);

// The token's scopes as a set (empty when it has none).
std::set<std::string> scopes_from_access_token(const AccessToken& token);

}  // namespace kesto::auth
