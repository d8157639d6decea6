#pragma once

// The audit command line `kesto-audit`: its one subcommand `drift` runs the cheap drift checks
// of one project and environment over one specification or all of them, optionally adds the
// language-model behaviour check (--deep / --agentic), and writes the JSON report file (-o) or
// prints the human summary. A build pipeline gates on its exit code.
//
// Exit codes: 0 the audit ran and no report has severity "high" (also when nothing matched);
// 1 at least one report is "high" after the deep merge, or an error no handler catches;
// 2 bad arguments, a spec that is not found, a model value no runner can be built for, or a deep
// runner that is not available.
//
// The scope flags are written into the process environment before the settings load, so one run
// per process.

#include <string>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/program.hpp"

namespace kesto::cli {

// Reasoning effort of the deep audit when --reasoning-effort is not given.
inline constexpr const char* AUDIT_DEFAULT_EFFORT = "medium";
// The deep audit's model when --agentic is bare, empty or absent.
inline constexpr const char* AUDIT_DEFAULT_MODEL = "gpt-5-mini";

// The parser of `kesto-audit` with the `drift` subcommand and its handler. Reads no setting.
args::Parser build_audit_parser();

// One run: parses `argv` (without the program name) and runs the chosen handler; returns the
// exit code. Help and parse errors throw args::ParseExit; other errors pass out.
int run_audit(const std::vector<std::string>& argv);

// kesto-audit for the program shell: bare INFO logging on standard error.
Program audit_program();

}  // namespace kesto::cli
