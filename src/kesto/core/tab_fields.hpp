#pragma once

// The fields of the line-based state files that are read on every run (records of what a run
// saw, caches of digests): lines of fields separated by tabs, in which a text escapes "\", tab,
// line feed and carriage return as \\, \t, \n and \r, and a number is written in plain decimal.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kesto::tab_fields {

// Appends `text` escaped.
void put_text(std::string& out, std::string_view text);

// The text an escaped field stands for; none for a lone "\" or an unknown escape.
std::optional<std::string> take_text(std::string_view field);

// Appends `value` in plain decimal.
template <typename T>
void put_number(std::string& out, T value) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// The number a whole field holds; none for anything else.
template <typename T>
std::optional<T> take_number(std::string_view field) {
  T value{};
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// The fields of a line, into `fields` (cleared first, so that one vector serves every line).
void split(std::string_view line, std::vector<std::string_view>& fields);

}  // namespace kesto::tab_fields
