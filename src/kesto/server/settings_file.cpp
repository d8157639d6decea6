#include "kesto/server/settings_file.hpp"

#include <system_error>

#include "kesto/core/paths.hpp"

namespace kesto::server {

std::filesystem::path settings_env_file() {
  auto [home_file, local_file] = paths::env_file_chain();
  std::error_code ignored;
  if (std::filesystem::is_regular_file(local_file, ignored)) return std::filesystem::absolute(local_file, ignored);
  return home_file;
}

}  // namespace kesto::server
