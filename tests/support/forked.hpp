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

// A child forked at once that runs `body` only when released: for a second process that is
// already there before this one opens a file, and writes while this one holds its view.
class HeldChild {
 public:
  explicit HeldChild(const std::function<void()>& body) {
    int go[2];
    if (pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(go[1]);
      char byte = 0;
      int code = read(go[0], &byte, 1) == 1 ? 0 : 2;
      try {
        if (code == 0) body();
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    close(go[0]);
    go_ = go[1];
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild() {
    if (pid_ > 0) release_and_wait();
  }

  // Lets the body run and returns the child's exit status as run_in_child does.
  int release_and_wait() {
    if (pid_ <= 0) return -1;
    const bool sent = write(go_, "x", 1) == 1;
    close(go_);
    int status = 0;
    const bool waited = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    if (!sent || !waited || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

}  // namespace kesto::testing
