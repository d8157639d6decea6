// kesto-boot: prepares a container's store (restore, warm-up) and becomes the given command.

#include "kesto/core/program.hpp"
#include "kesto/snapshots/boot.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::snapshots::boot_program(), argc, argv);
}
