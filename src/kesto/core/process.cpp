#include "kesto/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "kesto/core/clock.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/printed.hpp"

extern char** environ;

namespace kesto::process {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

namespace {

bool is_executable_file(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::pair<fs::Descriptor, fs::Descriptor> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) raise_os_error(errno, "cannot create a pipe");
  return {fs::Descriptor(fds[0]), fs::Descriptor(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) raise_os_error(errno, "cannot configure a pipe");
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole process.
// The signal is blocked on this thread while we write, and a SIGPIPE that our writes raised is
// taken off the pending set before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

// Kills and reaps the child unless the run reaped it already, so that no path out of run()
// leaves a running or zombie child behind.
// The children of run() that are running now, for a termination signal that must stop them
// (and their process groups) before this process ends. A slot holds a child's id or 0; a
// signal handler reads them, so they are lock-free atomics.
constexpr std::size_t kTrackedChildren = 64;
std::array<std::atomic<pid_t>, kTrackedChildren> running_children{};

void track_child(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void untrack_child(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t held = pid;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

// The handler of stop_children_on_termination: only async-signal-safe calls. Each running
// child's group is asked to stop, each child is given ten seconds to end (its own handler stops
// its children the same way), what is left of its group is killed, the temporary folders of this process go, and then
// the signal takes its default course with this process.
extern "C" void end_with_children(int sig) {
  for (auto& slot : running_children) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
  }
  for (auto& slot : running_children) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r != 0 && !(r < 0 && errno == EINTR)) break;
      struct timespec pause {
        0, 10000000
      };
      ::nanosleep(&pause, nullptr);
    }
    ::kill(-pid, SIGKILL);
  }
  // The process ends without unwinding: the temporary folders it made go now.
  fs::remove_temp_folders_now();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread until release() or the end of the
// object; a signal that came meanwhile is then handled.
class HeldEndingSignals {
 public:
  HeldEndingSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
    ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
  }
  ~HeldEndingSignals() { release(); }
  HeldEndingSignals(const HeldEndingSignals&) = delete;
  HeldEndingSignals& operator=(const HeldEndingSignals&) = delete;
  void release() {
    if (released_) return;
    released_ = true;
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t before_{};
  bool released_ = false;
};

class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) { track_child(pid); }
  ~ChildGuard() {
    if (!reaped_) {
      kill_group();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    untrack_child(pid_);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  // The exit code once the child has ended, else no value (without waiting).
  std::optional<int> poll() {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r < 0) {
      if (errno == EINTR) return std::nullopt;
      reaped_ = true;
      return -1;
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
  }
  int wait() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// One captured output: all bytes, plus the pending partial line for its sink.
struct Stream {
  fs::Descriptor fd;
  std::string data;
  std::string partial;
  const LineSink* sink = nullptr;

  void feed(const char* bytes, std::size_t n) {
    data.append(bytes, n);
    if (sink == nullptr || !*sink) return;
    partial.append(bytes, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      (*sink)(std::string_view(partial).substr(start, nl - start));
    }
    partial.erase(0, start);
  }
  void finish() {
    fd.close();
    if (sink != nullptr && *sink && !partial.empty()) {
      std::string last = std::move(partial);
      partial.clear();
      (*sink)(last);
    }
  }
  // Reads what is there; false at the end of the stream.
  bool drain() {
    std::array<char, 65536> buffer;
    while (true) {
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        feed(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
  }
};

std::string seconds_text(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  char buf[64];
  if (ms % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ms / 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms) / 1000.0);
  }
  return buf;
}

std::string default_path_variable() {
  return env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
}

// The signals whose action a child gets back at the default; the others it inherits.
constexpr std::array<int, 9> DEFAULT_ACTION_SIGNALS{SIGPIPE, SIGINT,  SIGTERM, SIGQUIT, SIGHUP,
                                                    SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// How a child's standard streams and working directory are set up before its program starts.
struct ChildSetup {
  int stdin_fd = -1;  // below 0: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;
};

// A child starts with no blocked signal and the default action for the signals this process
// may handle itself; with `own_group` it leads a process group of its own, so that a time-out
// can end it together with its children.
void init_spawn_attributes(posix_spawnattr_t& attr, bool own_group) {
  posix_spawnattr_init(&attr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : DEFAULT_ACTION_SIGNALS) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  }
  posix_spawnattr_setflags(&attr, flags);
}

// Starts a child by fork and exec, for what posix_spawn cannot do: resource limits set in the
// child itself. Between fork and exec only async-signal-safe calls run, so a parent with
// threads is safe. A failure before exec comes back through a close-on-exec pipe as the errno
// that posix_spawn would have returned; 0 on success.
int fork_exec(pid_t& pid, const char* exe, char* const* args, char* const* envp, const ChildSetup& setup,
              const ResourceLimits& limits) {
  rlimit address_space{};
  if (limits.address_space_bytes) address_space.rlim_cur = address_space.rlim_max = *limits.address_space_bytes;
  rlimit cpu{};
  if (limits.cpu_time) {
    cpu.rlim_cur = static_cast<rlim_t>(std::max<std::chrono::seconds::rep>(limits.cpu_time->count(), 1));
    // The hard limit a second later: a program that catches SIGXCPU is still ended.
    cpu.rlim_max = cpu.rlim_cur + 1;
  }
  auto [report_read, report_write] = make_pipe();
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    const int report_fd = report_write.get();
    auto fail = [report_fd](int err) {
      ssize_t ignored = ::write(report_fd, &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    ::setpgid(0, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig : DEFAULT_ACTION_SIGNALS) ::sigaction(sig, &action, nullptr);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    int in = setup.stdin_fd >= 0 ? setup.stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) fail(errno);
    if (::dup2(setup.stdout_fd, STDOUT_FILENO) < 0 || ::dup2(setup.stderr_fd, STDERR_FILENO) < 0) fail(errno);
    if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) fail(errno);
    if (limits.address_space_bytes && ::setrlimit(RLIMIT_AS, &address_space) != 0) fail(errno);
    if (limits.cpu_time && ::setrlimit(RLIMIT_CPU, &cpu) != 0) fail(errno);
    ::execve(exe, args, envp);
    fail(errno);
  }
  // Set from here as well, so that a time-out that comes before the child ran finds the group.
  ::setpgid(pid, pid);
  report_write.close();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  return 0;
}

}  // namespace

std::string signal_name(int signal_number) {
  if (const char* abbrev = ::sigabbrev_np(signal_number)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signal_number);
}

std::optional<stdfs::path> which(std::string_view name, std::optional<std::string_view> path_variable) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    stdfs::path candidate{std::string(name)};
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  std::string path = path_variable ? std::string(*path_variable) : default_path_variable();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    stdfs::path candidate = (dir.empty() ? stdfs::path(".") : stdfs::path(dir)) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

stdfs::path executable_dir() {
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) raise_os_error(ec.value(), "cannot locate the running executable");
  return exe.parent_path();
}

std::optional<stdfs::path> sibling_executable(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  try {
    stdfs::path beside = executable_dir() / std::string(name);
    if (is_executable_file(beside)) return beside;
  } catch (const OSError&) {
    // No /proc: fall back to PATH.
  }
  return which(name);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv[0].empty()) throw ValueError("cannot run an empty command");
  const Environment env = options.env ? *options.env : current_environment();
  const std::string& program = argv[0];

  stdfs::path exe;
  if (program.find('/') != std::string::npos) {
    exe = program;
  } else {
    auto path_it = env.find("PATH");
    std::string path_variable = path_it != env.end() ? path_it->second : default_path_variable();
    auto found = which(program, path_variable);
    if (!found) throw FileNotFoundError("No such file or directory: " + quote(program));
    exe = *found;
  }

  // A missing working directory would otherwise be reported as a missing program.
  if (options.cwd && !stdfs::is_directory(*options.cwd)) {
    throw FileNotFoundError("No such file or directory: " + quote(options.cwd->string()));
  }

  std::optional<std::pair<fs::Descriptor, fs::Descriptor>> in_pipe;
  if (options.input) in_pipe = make_pipe();
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();

  std::string cwd_text;
  if (options.cwd) cwd_text = options.cwd->string();

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_items;
  env_items.reserve(env.size());
  for (const auto& [k, v] : env) env_items.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_items.size() + 1);
  for (auto& item : env_items) envp.push_back(item.data());
  envp.push_back(nullptr);

  // The signals that end this process with its children wait from the start of the child to its
  // tracking: one that came in between would end this process and leave the child running. (A
  // child starts with no signal blocked.)
  HeldEndingSignals held;
  pid_t pid = 0;
  int rc = 0;
  if (options.limits.any()) {
    const ChildSetup setup{in_pipe ? in_pipe->first.get() : -1, out_write.get(), err_write.get(),
                           options.cwd ? cwd_text.c_str() : nullptr};
    rc = fork_exec(pid, exe.c_str(), args.data(), envp.data(), setup, options.limits);
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_pipe) {
      posix_spawn_file_actions_adddup2(&actions, in_pipe->first.get(), STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
    posix_spawnattr_t attr;
    init_spawn_attributes(attr, /*own_group=*/true);
    rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  if (rc != 0) {
    held.release();
    if (rc == ENOENT) throw FileNotFoundError("No such file or directory: " + quote(program));
    raise_os_error(rc, "cannot start " + quote(program));
  }
  ChildGuard child(pid);
  held.release();

  out_write.close();
  err_write.close();
  fs::Descriptor in_fd;
  if (in_pipe) {
    in_pipe->first.close();
    in_fd = std::move(in_pipe->second);
    set_nonblocking(in_fd.get());
  }
  Stream out{std::move(out_read), {}, {}, &options.on_stdout_line};
  Stream err{std::move(err_read), {}, {}, &options.on_stderr_line};
  set_nonblocking(out.fd.get());
  set_nonblocking(err.fd.get());

  const bool deadline = options.timeout.has_value();
  const Clock::time_point deadline_at = monotonic_now() + options.timeout.value_or(std::chrono::milliseconds(0));
  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - monotonic_now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };
  auto time_out = [&]() {
    child.kill_group();
    child.wait();
    if (out.fd) out.drain();
    if (err.fd) err.drain();
    throw TimeoutExpired(
        "Command " + quote(shell_join(argv)) + " timed out after " + seconds_text(*options.timeout) + " seconds",
        out.data, err.data);
  };

  std::string_view pending_input = options.input ? std::string_view(*options.input) : std::string_view();
  if (in_fd && pending_input.empty()) in_fd.close();
  {
    SigpipeGuard sigpipe_guard;
    while (out.fd || err.fd || in_fd) {
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      int out_index = -1, err_index = -1, in_index = -1;
      if (out.fd) {
        out_index = static_cast<int>(count);
        fds[count++] = {out.fd.get(), POLLIN, 0};
      }
      if (err.fd) {
        err_index = static_cast<int>(count);
        fds[count++] = {err.fd.get(), POLLIN, 0};
      }
      if (in_fd) {
        in_index = static_cast<int>(count);
        fds[count++] = {in_fd.get(), POLLOUT, 0};
      }
      int wait = remaining_ms();
      if (deadline && wait == 0) time_out();
      int ready = ::poll(fds.data(), count, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, "cannot wait for " + quote(program));
      }
      if (ready == 0) {
        if (deadline && remaining_ms() == 0) time_out();
        continue;
      }
      if (in_index >= 0 && fds[static_cast<std::size_t>(in_index)].revents != 0) {
        ssize_t n = ::write(in_fd.get(), pending_input.data(), pending_input.size());
        if (n > 0) {
          pending_input.remove_prefix(static_cast<std::size_t>(n));
          if (pending_input.empty()) in_fd.close();
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          // The child closed its input (EPIPE) or the pipe broke: it reads no more.
          in_fd.close();
        }
      }
      if (out_index >= 0 && fds[static_cast<std::size_t>(out_index)].revents != 0 && !out.drain()) out.finish();
      if (err_index >= 0 && fds[static_cast<std::size_t>(err_index)].revents != 0 && !err.drain()) err.finish();
    }
  }

  // Both outputs are closed; the child may still be running (or a grandchild held the pipes).
  int exit_code = 0;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto code = child.poll()) {
      exit_code = *code;
      break;
    }
    if (deadline && remaining_ms() == 0) time_out();
    auto step = pause;
    if (deadline) step = std::min(step, std::chrono::milliseconds(std::max(remaining_ms(), 1)));
    std::this_thread::sleep_for(step);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return RunResult{exit_code, std::move(out.data), std::move(err.data)};
}

int run_foreground(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
  if (argv.empty() || argv[0].empty()) throw ValueError("cannot run an empty command");
  const std::string& program = argv[0];
  stdfs::path exe = program;
  if (program.find('/') == std::string::npos) {
    auto found = which(program);
    if (!found) throw FileNotFoundError("No such file or directory: " + quote(program));
    exe = *found;
  }

  posix_spawnattr_t attr;
  init_spawn_attributes(attr, /*own_group=*/false);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) throw FileNotFoundError("No such file or directory: " + quote(program));
    raise_os_error(rc, "cannot start " + quote(program));
  }

  auto decode = [](int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
  };
  const Clock::time_point deadline_at = monotonic_now() + timeout.value_or(std::chrono::milliseconds(0));
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    // The limit is looked at first, so that a limit of zero stops even a child that ends at once.
    if (timeout && monotonic_now() >= deadline_at) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw TimeoutExpired(
          "Command " + quote(shell_join(argv)) + " timed out after " + seconds_text(*timeout) + " seconds", {}, {});
    }
    pid_t r = ::waitpid(pid, &status, timeout ? WNOHANG : 0);
    if (r == pid) return decode(status);
    if (r < 0 && errno != EINTR) raise_os_error(errno, "cannot wait for " + quote(program));
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - monotonic_now());
      std::this_thread::sleep_for(std::max(std::chrono::milliseconds(1), std::min(pause, left)));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

std::vector<std::string> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n) {
    char c = text[i];
    if (is_blank(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) throw ValueError("No escaped character");
      word += text[i + 1];
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw ValueError("No closing quotation");
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char q = text[i];
        if (q == '"') {
          closed = true;
          ++i;
          break;
        }
        if (q == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          word += text[i + 1];
          i += 2;
          continue;
        }
        word += q;
        ++i;
      }
      if (!closed) throw ValueError("No closing quotation");
      in_word = true;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string shell_join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    bool safe = !arg.empty();
    for (unsigned char c : arg) {
      if (!(std::isalnum(c) || std::strchr("@%+=:,./-_", c) != nullptr) || c == '\0') {
        safe = false;
        break;
      }
    }
    if (safe) {
      out += arg;
      continue;
    }
    out += '\'';
    for (char c : arg) {
      if (c == '\'') {
        out += "'\"'\"'";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

void stop_children_on_termination() {
  struct sigaction action {};
  action.sa_handler = end_with_children;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace kesto::process
