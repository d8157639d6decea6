// kesto-audit: audits a project's specification records for drift against the code tree.

#include "kesto/cli/audit_cli.hpp"
#include "kesto/core/program.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::cli::audit_program(), argc, argv);
}
