// Prints the settings this process resolves and the on-disk layout they point at, after the
// first-start record of the store location. Used by `make demo` on a fresh home directory.

#include <iostream>

#include "kesto/core/config.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"

int main() {
  using namespace kesto;
  configure_logging(LogFormat::bare, LogLevel::info);
  try {
    paths::bootstrap_persist_dir();
    Settings settings = load_settings();
    Value fields = Value::object();
    for (const auto& name : Settings::field_names()) fields[name] = settings.get(name);

    Value layout = Value::object();
    auto [home_env, cwd_env] = paths::env_file_chain();
    layout["home"] = paths::kesto_home().string();
    layout["store"] = paths::persist_dir().string();
    layout["staging"] = paths::staging_root().string();
    layout["staging_axis_example"] = paths::staging_axis_dir(settings.project, "specs").string();
    layout["env_files"] = Value::array({home_env.string(), cwd_env.string()});

    json::Style style = json::state_file_style();
    style.sort_keys = false;
    std::cout << "settings:\n" << json::dump(fields, style) << "\n\nlayout:\n" << json::dump(layout, style) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << error_chain(e) << "\n";
    return 2;
  }
}
