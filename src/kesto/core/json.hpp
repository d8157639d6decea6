#pragma once

// The one JSON writer and reader of the system. Stored files and messages depend on exact
// bytes, so the writer fixes every detail: separators, indentation, key order, escapes and the
// form of floating-point numbers (shortest round-trip, always with a fraction or exponent,
// as float_repr gives it).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kesto/core/value.hpp"

namespace kesto::json {

struct Style {
  // No value: everything on one line. A number: newline and that many spaces per level.
  std::optional<int> indent{};
  // Keys of every map in ascending order of their UTF-8 bytes' code points; else as inserted.
  bool sort_keys = false;
  // Non-ASCII characters written as \uXXXX escapes (surrogate pairs above U+FFFF).
  bool ensure_ascii = true;
  // Separators; empty means the default: ", " between items on one line, "," before a newline
  // when indented, and ": " between a key and its value.
  std::string item_separator{};
  std::string key_separator{};
  // Standard JSON only, for peers that parse strictly: NaN and the infinities are written as
  // null, and bytes that are not valid UTF-8 in a text or key become U+FFFD.
  bool strict = false;
};

// Serialises the value. NaN and the infinities are written as NaN, Infinity and -Infinity
// (null with `strict`).
// Thread safe.
std::string dump(const Value& value, const Style& style = {});

// Two-space indentation and sorted keys, the layout of every JSON state file.
inline Style state_file_style() {
  return Style{2, true, true, {}, {}};
}

// One line with ", " and ": ", keys in insertion order, non-ASCII kept: the form of messages.
inline Style message_style() {
  return Style{std::nullopt, false, false, {}, {}};
}

// Two-space indentation, keys in insertion order, ASCII only: the layout of the report files
// that people read and tools compare.
inline Style report_file_style() {
  return Style{2, false, true, {}, {}};
}

struct ParseOptions {
  // Also accept the bare words NaN, Infinity and -Infinity that dump writes for non-finite
  // numbers, reading them back as those floating-point values.
  bool allow_nonfinite = false;
  // Above 0: refuse (ValueError) text whose arrays and maps nest deeper than this, for input from
  // outside whose later handling must not recurse without bound.
  int max_depth = 0;
  // When set: a number that is the value of this key in the top-level map, or in a map that is
  // an element of a top-level list, and that would not be written back as it was sent (an
  // integer beyond 64 bits, 1e3, 1.50), is kept as its text: a verbatim number, which dump
  // writes back exactly as it came.
  std::string verbatim_number_key{};
};

// Whether the value is a verbatim number (see ParseOptions).
bool is_verbatim_number(const Value& value);

// Parses JSON text. Maps keep their order. Throws ValueError with the parser's explanation on
// malformed input.
Value parse(std::string_view text, const ParseOptions& options = {});
// parse with a nesting limit.
inline Value parse(std::string_view text, int max_depth) {
  return parse(text, ParseOptions{false, max_depth});
}

// Reads and parses a file. Throws FileNotFoundError or OSError when it cannot be read,
// UnicodeDecodeError when it is not UTF-8, ValueError when it is not JSON.
Value read_file(const std::filesystem::path& path);

// Writes a state file: dump(value, state_file_style()) replaces the file atomically
// (see fs::atomic_write_text). Errors as atomic_write_text.
void write_state_file(const std::filesystem::path& path, const Value& value);

// Writes a report file: dump(value, report_file_style()), no final line break, replaces the
// file atomically (see fs::atomic_write_text). The folder is never created, so a mistyped one
// is an error rather than a new folder: false, with nothing written, when the folder of `path`
// (the current one for a bare file name) is not an existing folder. Other errors as
// atomic_write_text.
[[nodiscard]] bool write_report_file(const std::filesystem::path& path, const Value& value);

}  // namespace kesto::json
