#include "kesto/auth/middleware.hpp"

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::auth {

namespace {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) text::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

bool starts_with_bearer(std::string_view value) {
  static constexpr std::string_view scheme = "bearer ";
  if (value.size() < scheme.size()) return false;
  return text::ascii_lower(value.substr(0, scheme.size())) == scheme;
}

}  // namespace

std::optional<std::string> header_value(const mcp::Headers& headers, std::string_view name) {
  auto raw = headers.get(name);
  if (!raw) return std::nullopt;
  return latin1_to_utf8(*raw);
}

std::optional<std::string> bearer_from_headers(const mcp::Headers& headers) {
  auto raw = headers.get("authorization");
  if (!raw || !starts_with_bearer(*raw)) return std::nullopt;
  return text::strip(latin1_to_utf8(std::string_view(*raw).substr(7)));
}

mcp::HttpReply json_refusal(int status, const Value& payload) {
  mcp::HttpReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = json::dump(payload, json::Style{});
  return reply;
}

std::vector<std::string> group_claims_for(const Settings& settings) {
  return {settings.oidc_role_claim.empty() ? std::string("roles") : settings.oidc_role_claim, "groups"};
}

AuthMiddleware::AuthMiddleware(std::shared_ptr<const TokenVerifier> verifier, AuthMiddlewareOptions options)
    : verifier_(std::move(verifier)),
      exempt_(options.exempt_paths.empty() ? std::set<std::string>{"/health"} : std::move(options.exempt_paths)),
      resolver_(std::move(options.resolver)),
      group_claims_(std::move(options.group_claims)),
      required_(std::make_shared<const AuthenticationRequired>()) {}

Effective AuthMiddleware::resolve_grant(const std::string& token, const AccessToken& access) const {
  const Value claims = access.claims && access.claims->is_object() ? *access.claims : Value::object();
  std::optional<std::string> subject;
  if (auto sub = claims.find("sub"); sub != claims.end() && sub->is_string()) subject = sub->get<std::string>();
  std::set<std::string> groups;
  for (const auto& name : group_claims_) {
    auto it = claims.find(name);
    if (it == claims.end()) continue;
    if (it->is_string()) {
      for (auto& part : text::split_whitespace(it->get<std::string>())) groups.insert(std::move(part));
    } else if (it->is_array()) {
      for (const Value& element : *it) groups.insert(element.is_string() ? element.get<std::string>() : str(element));
    }
  }
  try {
    std::string key_hash = hash_key(token);
    return resolver_->resolve(key_hash, subject, std::vector<std::string>(groups.begin(), groups.end()));
  } catch (const std::exception& e) {
    get_logger("kesto.auth.middleware").error("authz: grant resolution failed (%s) — no access granted.", e.what());
    return Effective{{}, {}, false};
  }
}

std::optional<mcp::HttpReply> AuthMiddleware::operator()(const mcp::HttpRequest& request,
                                                         mcp::RequestContext& context) const {
  if (exempt_.count(request.path)) return std::nullopt;
  std::optional<std::string> token = bearer_from_headers(request.headers);
  if (!token) return json_refusal(401, Value{{"error", "missing_bearer_token"}});
  std::optional<AccessToken> access = verifier_->verify_token(*token);
  if (!access) return json_refusal(403, Value{{"error", "invalid_token"}});

  Caller caller;
  caller.principal = scopes_from_access_token(*access);
  if (resolver_) {
    caller.grant = resolve_grant(*token, *access);
    caller.session_id = header_value(request.headers, "mcp-session-id");
  }
  bind_caller(context, std::move(caller));
  // MCP sessions are tied to this identity: the token's subject when it has one (a refreshed
  // JWT keeps its sessions), else the digest of the token, never the token itself.
  context.caller_identity =
      access->subject && !access->subject->empty() ? "sub:" + *access->subject : "key:" + hash_key(*token);
  return std::nullopt;
}

void AuthMiddleware::install(mcp::StreamableHttpServer& server) const {
  server.set_middleware(
      [self = *this](const mcp::HttpRequest& request, mcp::RequestContext& context) { return self(request, context); });
}

}  // namespace kesto::auth
