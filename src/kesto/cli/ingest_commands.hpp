#pragma once

// The handlers of the `kesto-ingest` subcommands, as build_ingest_parser() sets them. Each
// returns the exit code of its run (see ingest_cli.hpp) and may throw ExitRequest to end it
// early; errors that it does not handle pass out.

#include "kesto/core/cli_args.hpp"

namespace kesto::cli::ingest {

// The prose axes: specs, bugs and devops from a folder (incrementally, or in full).
int cmd_specs(const args::ParsedArgs& args);
int cmd_bugs(const args::ParsedArgs& args);
int cmd_devops(const args::ParsedArgs& args);
// The three prose axes in turn; the bitwise OR of their codes.
int cmd_all(const args::ParsedArgs& args);

// The code axis from a source tree (incrementally, streaming in full, or summarised).
int cmd_code(const args::ParsedArgs& args);

// Source bindings and the workspace default project.
int cmd_link_code(const args::ParsedArgs& args);
int cmd_link_devops(const args::ParsedArgs& args);
int cmd_unlink(const args::ParsedArgs& args);
int cmd_bindings(const args::ParsedArgs& args);
int cmd_set_default(const args::ParsedArgs& args);

}  // namespace kesto::cli::ingest
