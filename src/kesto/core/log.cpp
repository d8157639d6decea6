#include "kesto/core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "kesto/core/printed.hpp"

namespace kesto {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::critical:
      return "CRITICAL";
  }
  return "INFO";
}

namespace {

spdlog::level::level_enum to_spd(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::warning:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
    case LogLevel::critical:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

LogLevel from_spd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return LogLevel::debug;
    case spdlog::level::info:
      return LogLevel::info;
    case spdlog::level::warn:
      return LogLevel::warning;
    case spdlog::level::err:
      return LogLevel::error;
    default:
      return LogLevel::critical;
  }
}

// %* in a pattern: the level as "WARNING" rather than spdlog's "warning".
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = level_name(from_spd(msg.level));
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(LogFormat format) {
  const char* pattern = "%v";
  switch (format) {
    case LogFormat::timestamped:
      pattern = "%Y-%m-%d %H:%M:%S,%e %* %n: %v";
      break;
    case LogFormat::bare:
      pattern = "%v";
      break;
    case LogFormat::level_message:
      pattern = "%* %v";
      break;
    case LogFormat::level_name:
      pattern = "%* %n: %v";
      break;
    case LogFormat::level_colon:
      pattern = "%*:%n:%v";
      break;
  }
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern(pattern);
  return formatter;
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records;
  std::vector<LogRecord> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    records.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back(LogRecord{std::string(msg.logger_name.begin(), msg.logger_name.end()), from_spd(msg.level),
                                std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::atomic<int> threshold{static_cast<int>(LogLevel::warning)};
  std::atomic<int> capture_threshold{1000};

  Registry() {
    console->set_formatter(make_formatter(LogFormat::bare));
    console->set_level(to_spd(LogLevel::warning));
    sinks->add_sink(console);
  }

  std::shared_ptr<spdlog::logger> logger_for(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = loggers.find(name);
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, sinks);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    loggers.emplace(name, logger);
    return logger;
  }
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers may log during exit
  return *instance;
}

void append_number(std::string& out, char conversion, const std::string& precision, const Value& v) {
  double d = 0;
  if (v.is_number() || v.is_boolean()) {
    d = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
  } else {
    out += str(v);
    return;
  }
  std::string spec = "%" + precision + conversion;
  char buf[128];
  std::snprintf(buf, sizeof buf, spec.c_str(), d);
  out += buf;
}

void append_integer(std::string& out, const Value& v) {
  if (v.is_boolean()) {
    out += v.get<bool>() ? "1" : "0";
  } else if (v.is_number_float()) {
    // Truncated toward zero, as a plain decimal whole number also beyond the 64-bit range.
    const double whole = std::trunc(v.get<double>());
    if (std::isfinite(whole) && std::fabs(whole) < 9.2e18) {
      out += std::to_string(static_cast<long long>(whole));
    } else {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", whole);
      out += buf;
    }
  } else if (v.is_number()) {
    out += v.dump();
  } else {
    out += str(v);
  }
}

}  // namespace

std::string format_message(std::string_view format, const std::vector<LogArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    std::string precision;
    while (j < format.size() && (format[j] == '.' || (format[j] >= '0' && format[j] <= '9'))) precision += format[j++];
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    char conversion = format[j];
    if (std::string_view("srdifeg").find(conversion) == std::string_view::npos || next >= args.size()) {
      out.append(format.substr(i, j - i + 1));
      i = j;
      continue;
    }
    const Value& v = args[next++].value();
    switch (conversion) {
      case 's':
        out += str(v);
        break;
      case 'r':
        out += repr(v);
        break;
      case 'd':
      case 'i':
        append_integer(out, v);
        break;
      default:
        append_number(out, conversion, precision, v);
    }
    i = j;
  }
  for (; next < args.size(); ++next) out += " " + str(args[next].value());
  return out;
}

void configure_logging(LogFormat format, LogLevel level) {
  auto& r = registry();
  r.console->set_formatter(make_formatter(format));
  r.console->set_level(to_spd(level));
  r.threshold = static_cast<int>(level);
}

Logger::Logger(std::string name) : name_(std::move(name)), output_(registry().logger_for(name_)) {}

bool Logger::enabled_for(LogLevel level) const {
  auto& r = registry();
  int l = static_cast<int>(level);
  return l >= r.threshold.load(std::memory_order_relaxed) || l >= r.capture_threshold.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, std::string_view format, const std::vector<LogArg>& args) const {
  std::string message = format_message(format, args);
  output_->log(to_spd(level), "{}", message);
}

Logger get_logger(std::string_view name) {
  return Logger(std::string(name));
}

struct LogCapture::State {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

LogCapture::LogCapture(LogLevel level) : state_(std::make_shared<State>()) {
  auto& r = registry();
  state_->sink->set_level(to_spd(level));
  r.sinks->add_sink(state_->sink);
  r.capture_threshold = static_cast<int>(level);
}

LogCapture::~LogCapture() {
  auto& r = registry();
  r.sinks->remove_sink(state_->sink);
  r.capture_threshold = 1000;
}

std::vector<LogRecord> LogCapture::records() const {
  return state_->sink->snapshot();
}

std::vector<LogRecord> LogCapture::from(std::string_view logger) const {
  std::vector<LogRecord> out;
  for (auto& r : records()) {
    if (r.logger == logger) out.push_back(r);
  }
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  for (auto& r : records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  state_->sink->reset();
}

}  // namespace kesto
