// kesto-ingest: fills and refreshes the axes of a project from folders, and manages source
// bindings and the workspace default project.
#include "kesto/cli/ingest_cli.hpp"

int main(int argc, char** argv) {
  return kesto::ingest_cli::main_entry(argc, argv);
}
