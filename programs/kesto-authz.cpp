// kesto-authz: manages the grant map (grant rows, API keys) and runs the loopback key-admin console.

#include "kesto/cli/authz_cli.hpp"
#include "kesto/core/program.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::cli::authz_program(), argc, argv);
}
