#include "kesto/auth/context.hpp"

namespace kesto::auth {

namespace {
thread_local PrincipalSnapshot current;
}

PrincipalBinding::PrincipalBinding(std::optional<std::set<std::string>> scopes) : previous_(current) {
  current.principal = std::move(scopes);
}

PrincipalBinding::PrincipalBinding(std::optional<std::set<std::string>> scopes, std::optional<authz::Effective> grant,
                                   std::optional<std::string> session_id)
    : previous_(current) {
  current.principal = std::move(scopes);
  current.grant = std::move(grant);
  current.session_id = std::move(session_id);
}

PrincipalBinding::PrincipalBinding(const PrincipalSnapshot& snapshot) : previous_(current) {
  current = snapshot;
}

PrincipalBinding::~PrincipalBinding() {
  current = std::move(previous_);
}

std::optional<std::set<std::string>> current_principal() {
  return current.principal;
}
std::optional<authz::Effective> current_grant() {
  return current.grant;
}
std::optional<std::string> current_session_id() {
  return current.session_id;
}
PrincipalSnapshot capture_principal() {
  return current;
}

bool require_admin() {
  if (current.grant) return current.grant->admin;
  if (!current.principal) return true;
  return current.principal->count(SCOPE_ADMIN) > 0;
}

std::set<std::string> scopes_from_access_token(const AccessToken& token) {
  return std::set<std::string>(token.scopes.begin(), token.scopes.end());
}

}  // namespace kesto::auth
