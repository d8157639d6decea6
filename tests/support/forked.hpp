// A piece of a test run by another process: for what a second writer of a file, or a writer
// that dies, does to this process's view of it.

#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kesto::testing {

// Runs `body` in a forked child and returns its exit status: 0 when it returned, 1 when it
// threw, -1 when no child could be run or it did not exit. The child ends with _exit, so no
// destructor of the parent's objects runs there; `body` may itself call _exit.
inline int run_in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = 0;
    try {
      body();
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kesto::testing
