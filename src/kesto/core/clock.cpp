#include "kesto/core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kesto {

namespace {

// Reads between `least` and `most` decimal digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t least, std::size_t most) {
  std::size_t count = 0;
  int value = 0;
  while (count < most && at + count < text.size() && text[at + count] >= '0' && text[at + count] <= '9') {
    value = value * 10 + (text[at + count] - '0');
    ++count;
  }
  if (count < least) return std::nullopt;
  at += count;
  return value;
}

bool take(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

int days_in_month(int year, int month) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : lengths[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(int year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
  return std::chrono::duration<double>(monotonic_now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point monotonic_now() {
  return std::chrono::steady_clock::now();
}

std::string utc_timestamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string utc_timestamp() {
  return utc_timestamp(std::time(nullptr));
}

std::string utc_timestamp_micros() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buffer;
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", fraction);
    out += buffer;
  }
  return out + "+00:00";
}

std::optional<double> parse_instant(std::string_view text) {
  auto is_space = [](char c) { return is_blank(c) || c == '\n' || c == '\r'; };
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  std::size_t end = text.size();
  while (end > at && is_space(text[end - 1])) --end;
  text = text.substr(0, end);

  auto year = digits(text, at, 4, 4);
  if (!year || !take(text, at, '-')) return std::nullopt;
  auto month = digits(text, at, 1, 2);
  if (!month || !take(text, at, '-')) return std::nullopt;
  auto day = digits(text, at, 1, 2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  double seconds = static_cast<double>(days_from_civil(*year, *month, *day)) * 86400.0;
  if (at == text.size()) return seconds;

  if (text[at] == 'T' || text[at] == 't') {
    ++at;
  } else if (is_blank(text[at])) {
    at = skip_blanks(text, at);
  } else {
    return std::nullopt;
  }
  auto hour = digits(text, at, 1, 2);
  if (!hour || !take(text, at, ':')) return std::nullopt;
  auto minute = digits(text, at, 2, 2);
  if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
  int second = 0;
  double fraction = 0.0;
  if (take(text, at, ':')) {
    auto whole = digits(text, at, 2, 2);
    if (!whole || *whole > 60) return std::nullopt;
    second = *whole;
    if (take(text, at, '.')) {
      double scale = 0.1;
      const std::size_t first = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        fraction += (text[at] - '0') * scale;
        scale /= 10.0;
        ++at;
      }
      if (at == first) return std::nullopt;
    }
  }
  seconds += *hour * 3600.0 + *minute * 60.0 + second + fraction;

  at = skip_blanks(text, at);
  if (at == text.size()) return seconds;
  if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) return seconds;
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  const int sign = text[at] == '+' ? 1 : -1;
  ++at;
  auto offset_hours = digits(text, at, 1, 2);
  if (!offset_hours || *offset_hours > 23) return std::nullopt;
  int offset_minutes = 0;
  if (at < text.size()) {
    take(text, at, ':');
    auto minutes = digits(text, at, 2, 2);
    if (!minutes || *minutes > 59) return std::nullopt;
    offset_minutes = *minutes;
  }
  if (at != text.size()) return std::nullopt;
  return seconds - sign * (*offset_hours * 3600.0 + offset_minutes * 60.0);
}

std::string http_date() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

}  // namespace kesto
