#pragma once

// The runner over the coding-assistant command-line program, run as a child process for each
// call: the prompt goes on its standard input (or as its last argument), its standard output is
// the answer, and a non-zero exit status is a failure. The program picks its own model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::llm {

class CopilotRunner : public LlmRunner {
 public:
  // Each option left without a value is taken from the environment now: the program from
  // KESTO_COPILOT_BIN (also when `binary` is empty), else "copilot"; the extra arguments from
  // KESTO_COPILOT_ARGS split shell-style (set but empty: none), else "--no-stream"; standard
  // input is used when KESTO_COPILOT_STDIN is "1" (unset counts as "1"); the time-out is
  // KESTO_COPILOT_TIMEOUT in whole seconds, else 180. Neither searches for the program nor
  // starts anything. Throws ValueError for a KESTO_COPILOT_TIMEOUT that is not an integer or
  // a KESTO_COPILOT_ARGS that does not split.
  explicit CopilotRunner(std::optional<std::string> binary = std::nullopt,
                         std::optional<std::vector<std::string>> extra_args = std::nullopt,
                         std::optional<bool> use_stdin = std::nullopt,
                         std::optional<std::int64_t> timeout = std::nullopt);

  // Whether the program is found (on PATH, or as the path given).
  bool is_available() const override;
  // CopilotRunner(binary='…', extra_args=['…'], use_stdin=True|False, timeout=Ns).
  std::string describe() const override;
  // Runs the program once and returns its standard output unchanged. Throws CopilotRunnerError
  // when the program is not found or cannot start, on the time-out (the child is killed), and on
  // a non-zero exit status (the message ends with the first 500 characters of its trimmed
  // error output).
  std::string run(const std::string& prompt) const override;
  std::optional<Value> run_json(const std::string& prompt) const override;

  const std::string& binary() const { return binary_; }
  const std::vector<std::string>& extra_args() const { return extra_args_; }
  bool use_stdin() const { return use_stdin_; }
  std::int64_t timeout() const { return timeout_; }

 private:
  std::string binary_;
  std::vector<std::string> extra_args_;
  bool use_stdin_;
  std::int64_t timeout_;
};

}  // namespace kesto::llm
