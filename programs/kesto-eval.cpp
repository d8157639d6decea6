// kesto-eval: measures retrieval quality of a project's live pipelines on a golden set, and
// compares two saved reports.

#include "kesto/core/program.hpp"
#include "kesto/eval/eval_cli.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::eval::eval_program(), argc, argv);
}
