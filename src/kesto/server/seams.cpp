#include "kesto/server/seams.hpp"

#include <string_view>

#include "kesto/auth/middleware.hpp"
#include "kesto/auth/table_store.hpp"
#include "kesto/core/env.hpp"
#include "kesto/sources/scheduler.hpp"

namespace kesto::server {

SchedulerHooks default_scheduler_hooks() {
  SchedulerHooks hooks;
  hooks.is_enabled = [] { return sources::scheduler::is_enabled(); };
  hooks.acquire_lock = [](const std::filesystem::path& persist_dir) {
    return sources::scheduler::acquire_lock(persist_dir);
  };
  hooks.build = [](const std::filesystem::path& persist_dir, const std::string& env_name, const std::string& location) {
    sources::scheduler::SchedulerOptions options;
    options.persist_dir = persist_dir;
    options.env_name = env_name;
    options.location = location;
    auto built = std::make_shared<sources::scheduler::Scheduler>(std::move(options));
    return std::function<void()>([built] { built->run_forever(); });
  };
  return hooks;
}

namespace {

// Access control by the bearer middleware: the settings' token verifier, the grant map when it
// is on, and the middleware that binds each request's caller.
class BearerAccessControl final : public HttpAccessControl {
 public:
  bool build_verifier(const Settings& settings, const std::optional<std::string>& read_keys) override {
    verifier_ = auth::build_verifier(settings, read_keys);
    return verifier_ != nullptr;
  }

  bool build_resolver() override {
    resolver_ = auth::build_resolver();
    return resolver_ != nullptr;
  }

  mcp::Middleware middleware(const std::set<std::string>& exempt_paths,
                             const std::pair<std::string, std::string>& group_claims) override {
    auth::AuthMiddlewareOptions options;
    options.exempt_paths = exempt_paths;
    options.resolver = resolver_;
    options.group_claims = {group_claims.first, group_claims.second};
    auto bearer = std::make_shared<auth::AuthMiddleware>(verifier_, std::move(options));
    return
        [bearer](const mcp::HttpRequest& request, mcp::RequestContext& context) { return (*bearer)(request, context); };
  }

 private:
  std::shared_ptr<auth::TokenVerifier> verifier_;
  std::shared_ptr<auth::AuthzResolver> resolver_;
};

}  // namespace

std::unique_ptr<HttpAccessControl> default_access_control() {
  return std::make_unique<BearerAccessControl>();
}

namespace {

bool has_key(const std::optional<std::string>& raw) {
  if (!raw) return false;
  std::string_view rest(*raw);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    if (entry.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool credentials_configured(const Settings& settings, const std::optional<std::string>& read_keys) {
  if (settings.auth_mode == "oidc") return true;
  if (settings.auth_mode == "none") return false;
  return has_key(read_keys ? read_keys : env_text("KESTO_API_KEYS")) || has_key(env_text("KESTO_ADMIN_API_KEYS"));
}

}  // namespace kesto::server
