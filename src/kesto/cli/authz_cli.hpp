#pragma once

// kesto-authz: the operator's command line for the grant map. It lists the grant rows, writes
// group and user rows, creates an API key (shown once, only its hash stored), stores the hash
// of an existing key, deletes a row, shows what a caller would be allowed, and runs the
// loopback key-admin console. It reads only the process environment.
//
// Exit codes: 0 done (show: at least one project), 1 a blank --projects, a denied show or a
// failed call of the grant table, 2 no grant table configured or a refused command line.
// Every option that takes a raw key also accepts "-" to read the key from standard input.

#include <istream>
#include <string>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/program.hpp"

namespace kesto::cli {

args::Parser build_authz_parser();

// Runs one command (arguments without the program name) reading keys given as "-" from `in`;
// returns the exit code. The parser's refusals escape as args::ParseExit and the ends of a run
// (no table, bad --projects) as ExitRequest; errors of the grant table escape unchanged.
int run_authz(const std::vector<std::string>& args, std::istream& in);

Program authz_program();

}  // namespace kesto::cli
