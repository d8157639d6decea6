// kesto-convert: converts a folder of mixed documents into scored Markdown staged for kesto-ingest.
#include "kesto/cli/convert_cli.hpp"

int main(int argc, char** argv) {
  return kesto::convert_cli::main_entry(argc, argv);
}
