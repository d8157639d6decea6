#pragma once

// The logging facade: one named logger per module ("kesto.factory", "kesto.lifecycle", ...),
// messages with printf-style placeholders, and one process-wide output format chosen by the
// program at start-up.
//
// Placeholders: %s (the argument's str form), %r (its quoted repr form), %d and %i (an integer),
// %f, %e, %g with an optional precision (%.2f), and %% for a percent sign. A message with
// arguments it cannot place is logged with the arguments appended, never dropped.
//
// All operations are thread safe; configure_logging is meant to run once, early.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/value.hpp"

namespace spdlog {
class logger;
}

namespace kesto {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(LogLevel level);

// The output layouts of the programs.
enum class LogFormat {
  timestamped,    // "2026-01-31 10:00:00,123 INFO kesto.server: message" (server, scheduler)
  bare,           // "message" (ingestion and admin command lines)
  level_message,  // "INFO message" (conversion command line)
  level_name,     // "INFO kesto.eval: message" (evaluation tool)
  level_colon,    // "INFO:kesto.boot:message" (container boot wrapper)
};

// Sets the process-wide threshold and layout; output goes to standard error.
// Before the first call, WARNING and above are written bare.
void configure_logging(LogFormat format, LogLevel level);

// One argument of a log message, kept with its kind so %s, %r and %d can render it.
class LogArg {
 public:
  LogArg(const char* s) : value_(s ? Value(s) : Value()) {}
  LogArg(std::string_view s) : value_(std::string(s)) {}
  LogArg(const std::string& s) : value_(s) {}
  LogArg(const std::filesystem::path& p) : value_(p.string()) {}
  LogArg(const Value& v) : value_(v) {}
  LogArg(bool b) : value_(b) {}
  LogArg(int i) : value_(i) {}
  LogArg(long i) : value_(i) {}
  LogArg(long long i) : value_(i) {}
  LogArg(unsigned i) : value_(i) {}
  LogArg(unsigned long i) : value_(i) {}
  LogArg(unsigned long long i) : value_(i) {}
  LogArg(double d) : value_(d) {}
  LogArg(const std::exception& e) : value_(std::string(e.what())) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Renders a printf-style message the way the loggers do.
std::string format_message(std::string_view format, const std::vector<LogArg>& args);

// A handle on one named logger. Checking the level reads two atomics and takes no lock; a
// message is formatted only when its level is enabled, and writing it takes no lock of the
// facade (only the output's own).
class Logger {
 public:
  explicit Logger(std::string name);

  const std::string& name() const { return name_; }
  bool enabled_for(LogLevel level) const;

  void log(LogLevel level, std::string_view format, const std::vector<LogArg>& args) const;

  template <typename... Args>
  void debug(std::string_view format, const Args&... args) const {
    if (enabled_for(LogLevel::debug)) log(LogLevel::debug, format, {LogArg(args)...});
  }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) const {
    if (enabled_for(LogLevel::info)) log(LogLevel::info, format, {LogArg(args)...});
  }
  template <typename... Args>
  void warning(std::string_view format, const Args&... args) const {
    if (enabled_for(LogLevel::warning)) log(LogLevel::warning, format, {LogArg(args)...});
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) const {
    if (enabled_for(LogLevel::error)) log(LogLevel::error, format, {LogArg(args)...});
  }
  template <typename... Args>
  void critical(std::string_view format, const Args&... args) const {
    if (enabled_for(LogLevel::critical)) log(LogLevel::critical, format, {LogArg(args)...});
  }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> output_;
};

// The logger of a module, by its dotted name. Loggers are cheap handles; keep one per module.
Logger get_logger(std::string_view name);

// One log record as a test sees it.
struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string message;
};

// While it lives, every record at or above `level` (whatever the configured threshold) is
// also kept here; the configured output is unchanged. Meant for tests; one capture at a time.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records of one logger, or containing a text, for assertions.
  std::vector<LogRecord> from(std::string_view logger) const;
  bool contains(std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kesto
