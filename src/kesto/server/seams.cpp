#include "kesto/server/seams.hpp"

#include <cstdlib>
#include <string_view>

#include "kesto/sources/scheduler.hpp"

namespace kesto::server {

SchedulerHooks default_scheduler_hooks() {
  SchedulerHooks hooks;
  hooks.is_enabled = [] { return scheduler::is_enabled(); };
  hooks.acquire_lock = [](const std::filesystem::path& persist_dir) { return scheduler::acquire_lock(persist_dir); };
  hooks.build = [](const std::filesystem::path& persist_dir, const std::string& env_name, const std::string& location) {
    scheduler::SchedulerOptions options;
    options.persist_dir = persist_dir;
    options.env_name = env_name;
    options.location = location;
    auto built = std::make_shared<scheduler::Scheduler>(std::move(options));
    return std::function<void()>([built] { built->run_forever(); });
  };
  return hooks;
}

// The bearer middleware is not part of this build yet: start-up then treats the server as
// having no verifier and refuses to start when credentials are configured.
std::unique_ptr<HttpAccessControl> default_access_control() {
  return nullptr;
}

namespace {

bool has_key(const char* variable) {
  const char* raw = std::getenv(variable);
  if (!raw) return false;
  std::string_view rest(raw);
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

bool credentials_configured(const Settings& settings) {
  if (settings.auth_mode == "oidc") return true;
  if (settings.auth_mode == "none") return false;
  return has_key("KESTO_API_KEYS") || has_key("KESTO_ADMIN_API_KEYS");
}

}  // namespace kesto::server
