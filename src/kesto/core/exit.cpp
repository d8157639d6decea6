#include "kesto/core/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kesto {

void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kesto
