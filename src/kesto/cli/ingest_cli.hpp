#pragma once

// The ingestion command line `kesto-ingest`: fills and refreshes the specs, bugs, devops and
// code axes of one project and environment from folders (incrementally from manifests, or in
// full), and manages source bindings and the workspace default project. The server's folder
// ingest and the source sync run it as a child process (the sibling executable
// `kesto-ingest`), relying on its exit codes and on every message being a bare log line on
// standard error.
//
// Exit codes: 0 done or up to date; 1 nothing done (no documents, a refused full run, no such
// binding) or an error no handler catches; 2 bad arguments, a refused store location, an
// unusable language-model runner, a fatal conversion or an unusable staging index; 3 only from
// `all` (the bitwise OR of its three axes).
//
// Everything runs on the calling thread. The scope flags reach the settings as overrides, and
// the converter child as variables of its own environment; the process environment is not
// changed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/cli_args.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/models.hpp"
#include "kesto/core/program.hpp"
#include "kesto/graph/ingest.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::cli {

// Reasoning effort of the ingestion runner when --reasoning-effort is not given, and always of
// the graph extraction runner.
inline constexpr const char* INGEST_DEFAULT_EFFORT = "low";
// The most staged files a full run accepts without --yes.
inline constexpr int FULL_WARN_THRESHOLD = 200;
// Files per stored batch (and manifest checkpoint) of a streaming full code ingest.
inline constexpr std::size_t CODE_CHECKPOINT_FILES = 100;

// The parser of the ten subcommands with every flag and help text; each subcommand's handler
// is set. Reads no file and no setting.
args::Parser build_ingest_parser();

// One run: parses `argv` (without the program name), runs the chosen handler and, after a
// result of 0, the post-ingest snapshot step. Returns the exit code. Help and parse errors throw
// args::ParseExit, the early end of a handler throws ExitRequest; errors that no handler catches
// pass out.
int run_ingest(const std::vector<std::string>& argv);

// kesto-ingest for the program shell: bare INFO logging on standard error, run_ingest() with the
// process arguments.
Program ingest_program();

// The graph hooks of an axis ingest; the axis's name is the scope of what its documents declare
// (code documents are graphed as "FILE-" + id, deterministically only). Both do nothing when the
// graph is off or absent or nothing is given, and never throw an ordinary error: a failure is
// logged ("Graph step failed for %s: %s" / "Graph prune failed for %s: %s") and swallowed.
// Pruning takes back only what the given documents of that axis declared, so links that other
// documents declared survive.
void maybe_ingest_graph(const system::KestoSystem& system, const Settings& settings, const std::vector<Document>& docs,
                        Axis axis);
void maybe_prune_graph(const system::KestoSystem& system, const Settings& settings,
                       const std::vector<std::string>& doc_ids, Axis axis);

// The graph step of maybe_ingest_graph for a caller that must know whether it worked (a
// rebuild): the same extraction, summary line and skips, but an error of the graph store
// passes out instead of being logged and swallowed. Returns the batch's summary (all zero when
// nothing was fed).
graph::GraphIngestSummary feed_graph(const system::KestoSystem& system, const Settings& settings,
                                     const std::vector<Document>& docs, Axis axis);

// The name of the credential variable a DevOps binding of `project` needs:
// "AZURE_DEVOPS_PAT_" and the project in capitals, every run of other characters than A-Z and
// 0-9 one "_", "_" trimmed at both ends.
std::string devops_pat_env(const std::string& project);

}  // namespace kesto::cli
