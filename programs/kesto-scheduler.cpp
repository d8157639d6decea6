// kesto-scheduler: syncs the source bindings of one location on their intervals.

#include "kesto/sources/scheduler.hpp"

int main(int argc, char** argv) {
  return kesto::scheduler::run_command(argc, argv);
}
