#pragma once

// The path and output rules of the server-side ingest tools: resolving a caller's path, the
// folders a folder ingest may read, the containment test, the document-id rule and the
// bounded tail of a child's output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/config.hpp"

namespace kesto::server {

// `raw` with a leading "~" or "~user" expanded to that home folder, made absolute against the
// working directory and with symbolic links resolved (components that do not exist stay as
// written). An empty text stands for the working directory. None when the text cannot be a
// path (a NUL character), the home folder is unknown, or resolving fails (a link loop).
std::optional<std::filesystem::path> resolve_user_path(std::string_view raw);

// The folders a folder ingest of `axis` may read, in this order: the project's staging folder
// of the axis, the axis's configured source folder (source_member), then each non-blank ":"-separated entry of
// ingest_path_roots, taken as written; each resolved by resolve_user_path (an entry that cannot be resolved is left
// out). Duplicates stay.
std::vector<std::filesystem::path> ingest_path_roots(const Settings& settings, Axis axis);

// Whether a root equals `path` or is an ancestor of it, comparing whole components exactly.
// Touches no file system.
bool is_within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// Whether `id` is 1 to 256 characters, each an ASCII letter, digit, ".", "_", "/", "-" or "'".
bool valid_document_id(std::string_view id);

// The last lines of a child's output (standard output first, then standard error; blank lines
// dropped; invalid UTF-8 replaced by U+FFFD), at most ingest_path_tail_lines lines joined by
// line feeds, then cut to its last ingest_path_tail_chars characters.
std::string log_tail(std::string_view out, std::string_view err);

}  // namespace kesto::server
