#pragma once

// Data files shipped with the programs (prompts, spec templates, user-guide pages), found by
// data package and name wherever the program runs from. The data root is the folder "data"
// beside the running executable; a data package "kesto.graph.prompts" is its folder
// "graph/prompts".

#include <filesystem>
#include <string>
#include <string_view>

namespace kesto::resources {

// The package name and identity.
inline constexpr const char* PACKAGE = "kesto";
inline constexpr const char* VERSION = "2.0.0";
inline constexpr const char* DESCRIPTION = "Local RAG accessible via MCP";

// The data root: <directory of the running executable>/data (or the folder set for tests).
std::filesystem::path data_root();

// The folder of a dotted data package under the data root. Throws ValueError for a name that
// is not "kesto" or does not begin with "kesto.", or holds an empty or ".." part.
std::filesystem::path package_dir(std::string_view package);

// The whole text of data file `name` in `package`, decoded as UTF-8 with CR LF and lone CR
// turned into LF. Read afresh at every call. Throws FileNotFoundError when the package or
// file is missing, UnicodeDecodeError for bytes that are not UTF-8.
std::string read_text(std::string_view package, std::string_view name);

// Points data_root() at another folder (an empty path restores the default). For tests only;
// not thread safe against concurrent readers.
void set_data_root_for_testing(const std::filesystem::path& root);

}  // namespace kesto::resources
