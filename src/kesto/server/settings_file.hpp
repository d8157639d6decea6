#pragma once

// Which env file the server's configuration tools write.

#include <filesystem>

namespace kesto::server {

// The env file whose lines the settings see last, so that a value written there takes
// effect: the current directory's .env when it exists, else the .env of the Kesto home.
// Both are files of the settings' own chain; nothing outside it is ever chosen. Reads the
// file system at each call.
std::filesystem::path settings_env_file();

}  // namespace kesto::server
