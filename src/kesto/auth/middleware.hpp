#pragma once

// Bearer authentication in front of the MCP HTTP server. For a request on a path that is not
// exempt it takes the token of the first Authorization header ("Bearer <token>", the scheme
// word in any case) and has the verifier check it: no bearer token is answered 401
// {"error": "missing_bearer_token"}, a rejected token 403 {"error": "invalid_token"}, both
// with content-type application/json and nothing else. An accepted token's scopes, and, when
// a grant resolver is configured, the caller's grant and the request's mcp-session-id header,
// are bound for exactly that request: they travel in the request context to the tool calls,
// whose dispatcher reads them back with caller_of (kesto/auth/caller.hpp). Every request through the
// server passes here, whatever its method; only the exempt paths (compared exactly) pass
// unauthenticated, with nothing bound. While the middleware exists, a caller with nothing
// bound counts as nobody rather than the local owner (AuthenticationRequired).

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/auth/authz.hpp"
#include "kesto/auth/caller.hpp"
#include "kesto/auth/resolver.hpp"
#include "kesto/auth/verifiers.hpp"
#include "kesto/mcp/http.hpp"

namespace kesto::auth {

// The bearer token of the first Authorization header, trimmed, in its own case; none without
// such a header or when the first one is of another scheme. The value is read as Latin-1
// (each byte one character) and handed on as UTF-8. May be the empty text.
std::optional<std::string> bearer_from_headers(const mcp::Headers& headers);

// The value of the first header of that name (any case), untrimmed, or none.
std::optional<std::string> header_value(const mcp::Headers& headers, std::string_view name);

// A refusal: the payload as one-line JSON with ", " and ": " and non-ASCII escaped.
mcp::HttpReply json_refusal(int status, const Value& payload);

// The group claims of the HTTP server's middleware: the settings' role claim ("roles" when
// empty), then "groups".
std::vector<std::string> group_claims_for(const Settings& settings);

struct AuthMiddlewareOptions {
  // Empty: {"/health"}.
  std::set<std::string> exempt_paths;
  // None: no grant is resolved and the grant and session id stay unbound.
  std::shared_ptr<AuthzResolver> resolver;
  // The claims whose values name the caller's groups, in order.
  std::vector<std::string> group_claims{"roles", "groups"};
};

class AuthMiddleware {
 public:
  AuthMiddleware(std::shared_ptr<const TokenVerifier> verifier, AuthMiddlewareOptions options = {});

  // The hook of mcp::StreamableHttpServer: a refusal, or none after binding the caller into
  // `context` (bind_caller; its caller_identity a digest-based identity to which MCP sessions
  // are tied). An error of the
  // verifier passes through. Thread safe.
  std::optional<mcp::HttpReply> operator()(const mcp::HttpRequest& request, mcp::RequestContext& context) const;

  // The caller's grant: the resolver's answer for the token's key hash, its "sub" claim and
  // the sorted groups of the group claims (a text claim split at white space, a list claim's
  // elements in their text form). When resolving fails it logs at ERROR on
  // "kesto.auth.middleware" "authz: grant resolution failed (<reason>) — no access granted."
  // and answers the empty grant.
  Effective resolve_grant(const std::string& token, const AccessToken& access) const;

  // Installs this middleware (a copy sharing its state) on the server. Call before bind().
  void install(mcp::StreamableHttpServer& server) const;

 private:
  std::shared_ptr<const TokenVerifier> verifier_;
  std::set<std::string> exempt_;
  std::shared_ptr<AuthzResolver> resolver_;
  std::vector<std::string> group_claims_;
  std::shared_ptr<const AuthenticationRequired> required_;
};

}  // namespace kesto::auth
