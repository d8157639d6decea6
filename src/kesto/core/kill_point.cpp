#include "kesto/core/kill_point.hpp"

#include <signal.h>
#include <unistd.h>

#include "kesto/core/env.hpp"

namespace kesto {

void kill_point(std::string_view name) {
  const auto wanted = env_text(KILL_POINT_ENV);
  if (!wanted || *wanted != name) return;
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

}  // namespace kesto
