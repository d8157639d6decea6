#pragma once

// The evaluation command line `kesto-eval`:
//   run      loads a golden set, asks the live specs, bugs and devops pipelines of the active
//            project and environment every query, writes the report as JSON when asked
//            (-o), prints a summary and, with --fail-under, fails when overall recall@k is below
//            the floor (a NaN floor never fails);
//   compare  prints the overall metrics of two saved reports side by side with their deltas;
//            it reads no settings, store or model.
// Project, environment and store come from the settings alone. Results go to standard output,
// log lines ("LEVEL kesto.eval: message") to standard error.
//
// Exit codes: 0 done (a worse candidate included); 1 recall below --fail-under, or an error no
// handler catches; 2 bad arguments, a golden set that is missing, invalid or empty.
//
// One run per process, on the calling thread.

#include <string>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/program.hpp"
#include "kesto/core/value.hpp"
#include "kesto/eval/harness.hpp"

namespace kesto::eval {

// The parser of `run` and `compare` with every option and help text; handlers set.
args::Parser build_eval_parser();

// One run: parses `argv` (without the program name) and runs the chosen handler; returns the
// exit code. Help and usage errors throw args::ParseExit.
int run_eval_cli(const std::vector<std::string>& argv);

// kesto-eval for the program shell: INFO logging as "LEVEL name: message", run_eval_cli().
Program eval_program();

// A retriever over the live pipelines of the settings' project and environment, assembled
// once here (the registry read afresh, nothing registered, the graph opened read-only).
Retriever system_retriever();

// The summary of a report, as printed by `run`.
std::string format_summary(const Value& report);

// The side-by-side table of two reports' overall metrics, as printed by `compare`.
std::string format_comparison(const Value& baseline, const Value& candidate);

// A metric for the table: "—" for none, else four decimals.
std::string format_metric(const Value* value);

// The report file's bytes: two-space indentation, ASCII, no final newline.
std::string report_json(const Value& report);

}  // namespace kesto::eval
