// kesto-convert: converts a folder of mixed documents into scored Markdown staged for kesto-ingest.

#include "kesto/cli/convert_cli.hpp"
#include "kesto/core/program.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::cli::convert_program(), argc, argv);
}
