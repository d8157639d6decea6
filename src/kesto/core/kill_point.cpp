#include "kesto/core/kill_point.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "kesto/core/env.hpp"

namespace kesto {

namespace {

// Blocks until a writer has opened the FIFO and closed it again.
void wait_for_release(const std::string& fifo) {
  int fd = -1;
  do {
    fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char byte;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

}  // namespace

void kill_point(std::string_view name) {
  if (const auto wanted = env_text(KILL_POINT_ENV); wanted && *wanted == name) {
    ::kill(::getpid(), SIGKILL);
    ::pause();
  }
  static std::atomic<bool> held_once{false};
  if (const auto paused = env_text(PAUSE_POINT_ENV); paused && *paused == name && !held_once.exchange(true)) {
    const std::string line = "paused at " + std::string(name) + " (pid " + std::to_string(::getpid()) + ")\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (const auto fifo = env_text(PAUSE_FIFO_ENV)) wait_for_release(*fifo);
  }
}

}  // namespace kesto
