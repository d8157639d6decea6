#pragma once

// Reading the parsed arguments of a `kesto-ingest` subcommand. A field the chosen subcommand
// does not define reads as its default (none, false, the fallback). Pure; no file is read.

#include <cstdint>
#include <optional>
#include <string>

#include "kesto/core/cli_args.hpp"

namespace kesto::cli::ingest {

// The text given for `dest`, or none when the field is not given or holds no text.
std::optional<std::string> opt(const args::ParsedArgs& args, const std::string& dest);

// As opt, and none for an empty text too.
std::optional<std::string> given_text(const args::ParsedArgs& args, const std::string& dest);

// The folder given with --path, or none. A folder too broad to read (the root of the file system,
// a home folder, Kesto's own home or store: paths::broad_folder_reason) is refused with an error
// line naming it and ExitRequest{2}.
std::optional<std::string> source_path(const args::ParsedArgs& args);

// Whether the switch `dest` was given.
bool flag(const args::ParsedArgs& args, const std::string& dest);

// The number given for `dest`, or `fallback` when it is not given.
std::int64_t integer(const args::ParsedArgs& args, const std::string& dest, std::int64_t fallback);

}  // namespace kesto::cli::ingest
