// kesto-admin: the operator's tool for the registry, the stored zones, the graph, the built-in
// user guide, the language-model runtime and new specs.

#include "kesto/admin/admin_cli.hpp"
#include "kesto/core/program.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::admin::admin_program(), argc, argv);
}
