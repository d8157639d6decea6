#include "kesto/auth/caller.hpp"

#include <atomic>
#include <memory>

#include "kesto/mcp/context.hpp"

namespace kesto::auth {

namespace {

// The values bound by PrincipalBinding on this thread; `bound` tells an empty binding apart
// from none at all, which defers to the installed request context.
struct ThreadBinding {
  bool bound = false;
  PrincipalSnapshot values;
};
thread_local ThreadBinding current;

std::atomic<int> enforcers{0};

const PrincipalSnapshot& unbound() {
  static const PrincipalSnapshot none;
  return none;
}

const PrincipalSnapshot& effective() {
  if (current.bound) return current.values;
  if (const mcp::RequestContext* request = mcp::current_request()) {
    if (const auto* record = request->bound<std::shared_ptr<const PrincipalSnapshot>>()) {
      if (*record) return **record;
    }
  }
  return unbound();
}

bool nothing_bound(const PrincipalSnapshot& s) {
  return !s.principal && !s.grant;
}

}  // namespace

PrincipalBinding::PrincipalBinding(std::optional<std::set<std::string>> scopes)
    : had_binding_(current.bound), previous_(current.values) {
  PrincipalSnapshot next = effective();
  next.principal = std::move(scopes);
  current.values = std::move(next);
  current.bound = true;
}

PrincipalBinding::PrincipalBinding(std::optional<std::set<std::string>> scopes, std::optional<Effective> grant,
                                   std::optional<std::string> session_id)
    : had_binding_(current.bound), previous_(current.values) {
  current.values = PrincipalSnapshot{std::move(scopes), std::move(grant), std::move(session_id)};
  current.bound = true;
}

PrincipalBinding::PrincipalBinding(const PrincipalSnapshot& snapshot)
    : had_binding_(current.bound), previous_(current.values) {
  current.values = snapshot;
  current.bound = true;
}

PrincipalBinding::~PrincipalBinding() {
  current.values = std::move(previous_);
  current.bound = had_binding_;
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

std::optional<std::set<std::string>> current_principal() {
  return effective().principal;
}

std::optional<Effective> current_grant() {
  const PrincipalSnapshot& s = effective();
  if (nothing_bound(s) && authentication_required()) return EMPTY;
  return s.grant;
}

std::optional<std::string> current_session_id() {
  return effective().session_id;
}

PrincipalSnapshot capture_principal() {
  return effective();
}

bool require_admin() {
  const PrincipalSnapshot& s = effective();
  if (s.grant) return s.grant->admin;
  if (!s.principal) return !authentication_required();
  return s.principal->count(SCOPE_ADMIN) > 0;
}

std::set<std::string> scopes_from_access_token(const AccessToken& token) {
  return std::set<std::string>(token.scopes.begin(), token.scopes.end());
}

}  // namespace kesto::auth
