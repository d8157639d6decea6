#pragma once

// The conversion command line `kesto-convert`: converts one source folder of mixed documents
// into Markdown in that source's own subtree of the staging tree, prints the run's report,
// optionally has a language model repair the flagged files, registers the source in the axis's
// source index, and tells by its exit code whether the ingest may go on. It also shows the
// staging state of one project axis (--status), deletes entries that belong to no registered
// source (--prune-orphans), wipes an axis (--clean) and previews a run (--dry-run).
//
// Exit codes: 0 ready (and for --status, --prune-orphans or --clean without --src, a valid
// --dry-run, --help); 1 the report has issues, or an error nothing catches; 2 bad arguments
// (a project that is no valid slug included), no usable --src, a missing document tool, no
// runner for --agentic, or more files still flagged than --fail-threshold allows.
//
// What it prints goes to standard output; log records ("LEVEL message") to standard error.
// One run per process: --staging is written into the process environment.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/cli_args.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/program.hpp"
#include "kesto/core/protocols.hpp"

namespace kesto::cli {

// The four axes, the choices of --axis, in the order its help lists them.
inline const std::vector<std::string> VALID_AXES =
    axis_name_texts(std::array<Axis, 4>{Axis::specs, Axis::devops, Axis::bugs, Axis::code});

// Builds the runner of the review gate from the --agentic value and a settings record; throws
// (any std::exception) when none can be built.
using RunnerFactory = std::function<std::unique_ptr<LlmRunner>(const std::string& agentic, const Settings& settings)>;

args::Parser build_convert_parser();

// Runs one command (arguments without the program name) and returns its exit code. Help and
// usage errors throw args::ParseExit; errors that the command does not catch are thrown. `factory` defaults to the
// system's build_runner.
int run_convert(const std::vector<std::string>& args, const RunnerFactory& factory = {});

// The program as the shell runs it: run_convert() with the process arguments.
Program convert_program();

}  // namespace kesto::cli
