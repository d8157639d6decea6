#pragma once

// Child processes: the one way the system starts another program. A program is started from an
// argument list (never through a shell), with an explicit environment, optional text on its
// standard input, and its standard output and error captured in full. Both outputs are read
// while the input is written, so a child that writes a lot before it reads cannot deadlock
// against us. A time-out kills the child together with its process group.
//
// Also here: the search of a program on a PATH, the sibling executables of the running program
// (kesto-ingest beside kesto-server) and shell-style splitting of an argument text.
//
// All functions may be called from several threads at once; each run owns its pipes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::process {

// An environment for a child: variable name to value.
using Environment = std::map<std::string, std::string>;

// A copy of this process's environment, to adjust and hand to a child.
Environment current_environment();

// Called with each complete line a child writes (without its line feed), as it arrives; a last
// line without a line feed is delivered when the stream ends.
using LineSink = std::function<void(std::string_view line)>;

// Limits of the operating system's resources set in the child before the program starts
// (setrlimit), so that a program fed hostile input cannot take the machine. A limit without a
// value stays as inherited.
struct ResourceLimits {
  // Address space (RLIMIT_AS): an allocation beyond it fails in the child.
  std::optional<std::uint64_t> address_space_bytes;
  // Processor time (RLIMIT_CPU): SIGXCPU when it is used up, SIGKILL one second later.
  std::optional<std::chrono::seconds> cpu_time;

  bool any() const { return address_space_bytes.has_value() || cpu_time.has_value(); }
};

// "SIGSEGV" for a known signal number, else "signal N".
std::string signal_name(int signal_number);

struct RunOptions {
  // Written to the child's standard input, which is then closed. No value: the child's
  // standard input is empty (/dev/null).
  std::optional<std::string> input;
  // The child's whole environment. No value: a copy of this process's environment.
  std::optional<Environment> env;
  // Wall-clock limit of the whole run. No value: wait as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
  // The child's working directory. No value: ours.
  std::optional<std::filesystem::path> cwd;
  // Set in the child before the program starts; the child's own children inherit them.
  ResourceLimits limits;
  // Optional per-line observers of the two outputs; the outputs are captured either way.
  LineSink on_stdout_line;
  LineSink on_stderr_line;
};

struct RunResult {
  // The exit status; for a child ended by a signal, minus the signal number.
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The run exceeded its time-out. The child and its process group were killed; what it had
// written until then is kept.
class TimeoutExpired : public TimeoutError {
 public:
  TimeoutExpired(const std::string& message, std::string out, std::string err)
      : TimeoutError(message), out_(std::move(out)), err_(std::move(err)) {}
  const char* kind() const noexcept override { return "TimeoutExpired"; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::string out_;
  std::string err_;
};

// Runs argv[0] with the arguments argv[1..] and waits for it to end.
//
// argv[0] holding a "/" is taken as a path; otherwise it is looked up on the PATH of the
// child's environment (of ours when that has none). The child runs in a process group of its
// own, with default signal dispositions, an empty signal mask and the options' resource limits.
//
// Returns the exit status and both outputs, whatever the status: a non-zero exit is no error
// here. Throws ValueError for an empty argv; FileNotFoundError "No such file or directory: 'x'"
// when the program (or the working directory) is not found; PermissionError or OSError when
// it cannot be started; TimeoutExpired "Command 'x' timed out after N seconds" when the
// time-out passes. An exception thrown by a line sink is passed on after the child was killed
// and reaped.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs argv[0] (looked up as run does, on this process's PATH) in the foreground: the child
// shares this process's environment, working directory, standard streams and process group, and
// nothing is captured. Returns its exit status (minus the signal number when a signal ended it).
// When `timeout` passes (at once for zero or less) the child alone, not its group, is killed with
// SIGKILL and reaped, and TimeoutExpired "Command 'x' timed out after N seconds" is thrown (with
// empty outputs). Throws ValueError for an empty argv, FileNotFoundError when the program is not
// found, PermissionError or OSError when it cannot be started.
int run_foreground(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The full path of an executable regular file named `name` in the folders of `path_variable`
// (colon-separated; no value: this process's PATH), like a shell's `command -v`. A name
// holding "/" is checked as it stands. No value when nothing qualifies.
std::optional<std::filesystem::path> which(std::string_view name,
                                           std::optional<std::string_view> path_variable = std::nullopt);

// The folder of the running executable (through /proc/self/exe). Throws OSError when the
// system cannot tell.
std::filesystem::path executable_dir();

// The program `name` (such as "kesto-ingest") beside the running executable when it is an
// executable file there, else found on PATH; no value when neither holds it.
std::optional<std::filesystem::path> sibling_executable(std::string_view name);

// Splits a text into arguments the way a POSIX shell reads words: blanks separate words;
// single quotes keep everything literally; inside double quotes a backslash escapes only a
// double quote or a backslash; a backslash outside quotes keeps the next character; an empty
// pair of quotes is an empty argument. No expansion of any kind happens. Throws ValueError "No closing quotation" or
// "No escaped character" for unbalanced input. Pure.
std::vector<std::string> shell_split(std::string_view text);

// The arguments joined into one text that shell_split reads back as the same list, each
// quoted only where needed. For messages and logs.
std::string shell_join(const std::vector<std::string>& argv);

// Makes SIGTERM, SIGINT and SIGHUP stop the children that run() is running (each in its own
// process group, which a signal to this process does not reach) before the signal ends this
// process: each group is sent SIGTERM, each child is given ten seconds to end, what is left of
// its group is killed, the process's fs::TempFolders are removed, and the signal then ends this
// process as it would have. For a command
// line program whose children must not outlive it (a supervisor, `timeout` or Ctrl-C stopping
// it); call it once, early.
void stop_children_on_termination();

}  // namespace kesto::process
