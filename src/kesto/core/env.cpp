#include "kesto/core/env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "kesto/core/errors.hpp"
#include "kesto/core/text.hpp"

namespace kesto {

bool truthy(const std::optional<std::string>& value) {
  std::string v = text::ascii_lower(text::strip(value.value_or("")));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool strictly_truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = text::ascii_lower(*value);
  return v == "1" || v == "true" || v == "yes";
}

bool switch_text_on(const std::string& value) {
  std::string word = text::ascii_lower(text::strip(value));
  return !(word.empty() || word == "false" || word == "0" || word == "no" || word == "off");
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

std::optional<std::string> env_text_any_case(const char* name) {
  if (std::optional<std::string> exact = env_text(name)) return exact;
  const std::string wanted = text::ascii_upper(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::ascii_upper(item.substr(0, eq)) == wanted) return std::string(item.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> env_nonempty(const char* name) {
  std::optional<std::string> value = env_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> env_trimmed(const char* name) {
  std::optional<std::string> value = env_text(name);
  if (!value) return std::nullopt;
  std::string trimmed = text::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool env_flag(const char* name) {
  return truthy(env_text(name));
}

std::int64_t env_int(const char* name, std::int64_t default_value) {
  std::optional<std::string> value = env_trimmed(name);
  if (!value) return default_value;
  std::size_t i = 0;
  bool negative = false;
  if ((*value)[0] == '+' || (*value)[0] == '-') {
    negative = (*value)[0] == '-';
    i = 1;
  }
  if (i == value->size()) return default_value;
  std::int64_t out = 0;
  for (; i < value->size(); ++i) {
    char c = (*value)[i];
    if (c < '0' || c > '9') return default_value;
    int digit = c - '0';
    if (__builtin_mul_overflow(out, 10, &out) || __builtin_add_overflow(out, negative ? -digit : digit, &out)) {
      return default_value;
    }
  }
  return out;
}

std::int64_t env_int(const char* name, std::int64_t default_value, std::int64_t floor) {
  return std::max(floor, env_int(name, default_value));
}

void set_env(const char* name, const std::string& value) {
  const std::string_view text = name == nullptr ? std::string_view() : std::string_view(name);
  if (text.empty() || text.find('=') != std::string_view::npos)
    throw ValueError("not an environment variable name: '" + std::string(text) + "'");
  ::setenv(name, value.c_str(), 1);
}

}  // namespace kesto
