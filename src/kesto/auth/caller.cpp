#include "kesto/auth/caller.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace kesto::auth {

namespace {

// The record the request context carries for this layer.
class BoundCaller final : public mcp::CallerRecord {
 public:
  explicit BoundCaller(Caller caller) : caller_(std::move(caller)) {}
  const Caller& caller() const { return caller_; }

 private:
  Caller caller_;
};

std::atomic<int> enforcers{0};

bool nothing_established(const Caller& caller) {
  return !caller.principal && !caller.grant;
}

}  // namespace

void bind_caller(mcp::RequestContext& context, Caller caller) {
  context.caller = std::make_shared<const BoundCaller>(std::move(caller));
}

Caller caller_of(const mcp::RequestContext& context) {
  if (const auto* bound = dynamic_cast<const BoundCaller*>(context.caller.get())) return bound->caller();
  return Caller{};
}

AuthenticationRequired::AuthenticationRequired() {
  enforcers.fetch_add(1);
}

AuthenticationRequired::~AuthenticationRequired() {
  enforcers.fetch_sub(1);
}

bool authentication_required() {
  return enforcers.load() > 0;
}

std::optional<Effective> effective_grant(const Caller& caller) {
  if (nothing_established(caller) && authentication_required()) return EMPTY;
  return caller.grant;
}

bool is_admin(const Caller& caller) {
  if (caller.grant) return caller.grant->admin;
  if (!caller.principal) return !authentication_required();
  return caller.principal->count(SCOPE_ADMIN) > 0;
}

std::set<std::string> scopes_from_access_token(const AccessToken& token) {
  return std::set<std::string>(token.scopes.begin(), token.scopes.end());
}

}  // namespace kesto::auth
