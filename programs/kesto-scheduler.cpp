// kesto-scheduler: syncs the source bindings of one location on their intervals.

#include "kesto/core/program.hpp"
#include "kesto/sources/scheduler.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::sources::scheduler::program(), argc, argv);
}
