#include "kesto/llm/copilot_runner.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "kesto/core/env.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/text.hpp"
#include "kesto/llm/model_output.hpp"

namespace kesto::llm {

namespace {

// A whole number the way users write one: blanks around it and a sign allowed.
std::int64_t parse_int(const std::string& raw) {
  std::string trimmed = text::strip(raw);
  std::string digits = trimmed;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(trimmed.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0') return value;
  }
  throw ValueError("not a whole number: " + quote(raw));
}

}  // namespace

CopilotRunner::CopilotRunner(std::optional<std::string> binary, std::optional<std::vector<std::string>> extra_args,
                             std::optional<bool> use_stdin, std::optional<std::int64_t> timeout) {
  if (binary && !binary->empty()) {
    binary_ = *binary;
  } else {
    auto from_env = env_text("KESTO_COPILOT_BIN");
    binary_ = from_env && !from_env->empty() ? *from_env : std::string("copilot");
  }
  if (extra_args) {
    extra_args_ = *extra_args;
  } else {
    extra_args_ = process::shell_split(env_text("KESTO_COPILOT_ARGS").value_or("--no-stream"));
  }
  use_stdin_ = use_stdin ? *use_stdin : env_text("KESTO_COPILOT_STDIN").value_or("1") == "1";
  if (timeout) {
    timeout_ = *timeout;
  } else if (auto raw = env_text("KESTO_COPILOT_TIMEOUT")) {
    timeout_ = parse_int(*raw);
  } else {
    timeout_ = 180;
  }
}

bool CopilotRunner::is_available() const {
  return process::which(binary_).has_value();
}

std::string CopilotRunner::describe() const {
  return "CopilotRunner(binary=" + quote(binary_) + ", extra_args=" + repr_list(extra_args_) +
         ", use_stdin=" + (use_stdin_ ? "True" : "False") + ", timeout=" + std::to_string(timeout_) + "s)";
}

std::string CopilotRunner::run(const std::string& prompt) const {
  std::vector<std::string> argv{binary_};
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  process::RunOptions options;
  if (use_stdin_) {
    options.input = prompt;
  } else {
    argv.push_back(prompt);
  }
  options.timeout = std::chrono::seconds(timeout_);
  options.env = process::current_environment();

  process::RunResult result;
  try {
    result = process::run(argv, options);
  } catch (const process::TimeoutExpired&) {
    std::throw_with_nested(CopilotRunnerError("Copilot CLI timed out after " + std::to_string(timeout_) + "s"));
  } catch (const FileNotFoundError&) {
    std::throw_with_nested(
        CopilotRunnerError("Copilot CLI not found: " + quote(binary_) + ". Install it or set KESTO_COPILOT_BIN."));
  } catch (const OSError& e) {
    std::throw_with_nested(CopilotRunnerError("Copilot CLI could not be started: " + std::string(e.what())));
  }
  if (result.exit_code != 0) {
    std::u32string err = text::decode(text::strip(result.err));
    if (err.size() > 500) err.resize(500);
    throw CopilotRunnerError("Copilot CLI exited with code " + std::to_string(result.exit_code) + ": " +
                             text::encode(err));
  }
  if (!text::is_valid_utf8(result.out)) return text::encode(text::decode(result.out));
  return result.out;
}

std::optional<Value> CopilotRunner::run_json(const std::string& prompt) const {
  return extract_json(run(prompt));
}

}  // namespace kesto::llm
