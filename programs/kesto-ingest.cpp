// kesto-ingest: fills and refreshes the axes of a project from folders, and manages source
// bindings and the workspace default project.
#include "kesto/cli/ingest_cli.hpp"
#include "kesto/core/exit.hpp"

int main(int argc, char** argv) {
  // A reranker warm-up still loading is not waited for; the ingest needs no reranker.
  kesto::exit_process(kesto::ingest_cli::main_entry(argc, argv));
}
