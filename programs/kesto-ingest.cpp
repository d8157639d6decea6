// kesto-ingest: fills and refreshes the axes of a project from folders, and manages source
// bindings and the workspace default project.

#include "kesto/cli/ingest_cli.hpp"
#include "kesto/core/program.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::cli::ingest_program(), argc, argv);
}
