#pragma once

// The operator's command line `kesto-admin`: one parser with fifteen subcommands that list,
// rename and inspect registered projects, seed the built-in user guide, check and rebuild the
// knowledge graph, list and test the configured language models, scaffold new specs, and clear,
// roll back, reindex or promote a project's stored data.
//
// Exit codes: 0 done (also "already seeded" and a declined prompt); 1 a failure during the work
// or a finding a scheduled job must see (graph-check issues), and any error no handler
// catches; 2 an operator error (bad arguments, an unknown project, a refused combination, a
// missing confirmation, a registry error, an unusable runner).
//
// Results go to standard output as plain lines; every log record is written bare to standard
// error. One run per process: some subcommands write their scope into the process environment.

#include <set>
#include <string>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/program.hpp"

namespace kesto::admin {

// The reserved project that holds the built-in user guide.
inline constexpr const char* HELP_PROJECT = "kesto-help";

// The knowledge graph's canonical vocabulary, as graph-check compares against it.
const std::set<std::string>& canonical_node_types();
const std::set<std::string>& canonical_edge_types();

// The parser of the fifteen subcommands with every argument, choice, check and help text; each
// subcommand's handler is set. Reads no file and no setting.
args::Parser build_admin_parser();

// One run: parses `argv` (without the program name) and returns the chosen handler's code.
// Help and parse errors throw args::ParseExit; errors no handler catches pass out.
int run_admin(const std::vector<std::string>& argv);

// The program shell's description of kesto-admin (bare log lines at INFO).
Program admin_program();

}  // namespace kesto::admin
