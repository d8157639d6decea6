#pragma once

// The YAML front matter of corpus Markdown files: the fenced block at the top of a file, the
// values it holds, typed the way YAML 1.1 types plain scalars, and the text forms in which those
// values appear in ids, header lines and flattened metadata.
//
// Reading is safe by construction: only plain data comes out (maps, sequences, text, integers,
// floating-point numbers, booleans, null, dates and timestamps); a tag that would ask for
// anything else is refused, and alias cycles or runaway expansion are refused as well.
//
// All functions are pure and thread safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto::ingestion {

// Malformed YAML, or YAML that asks for something the reader refuses. what() is the reader's
// description of the fault.
KESTO_ERROR_KIND(YamlError, ValueError);

// One value read from YAML. A date or timestamp is kept in its text form ("2024-01-31",
// "2024-01-31 10:00:00.500000+00:00"), which is all the system ever does with it.
class YamlValue {
 public:
  enum class Kind { null, boolean, integer, floating, text, date, timestamp, sequence, mapping };

  YamlValue() = default;
  static YamlValue null() { return YamlValue(); }
  static YamlValue boolean(bool b);
  static YamlValue integer(std::int64_t i);
  static YamlValue floating(double d);
  static YamlValue text(std::string s);
  static YamlValue date(std::string iso);
  static YamlValue timestamp(std::string iso);
  static YamlValue sequence(std::vector<YamlValue> items = {});
  static YamlValue mapping();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_mapping() const { return kind_ == Kind::mapping; }
  bool is_sequence() const { return kind_ == Kind::sequence; }
  bool is_text() const { return kind_ == Kind::text; }

  bool as_bool() const { return bool_; }
  std::int64_t as_int() const { return int_; }
  double as_float() const { return float_; }
  // The text of a text, date or timestamp value.
  const std::string& as_text() const { return text_; }

  // Elements of a sequence.
  const std::vector<YamlValue>& items() const { return items_; }
  void push_back(YamlValue item) { items_.push_back(std::move(item)); }

  // Entries of a mapping, in the order in which their keys first appeared.
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<YamlValue>& values() const { return values_; }
  std::size_t size() const { return kind_ == Kind::mapping ? keys_.size() : items_.size(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under `key`, or null when absent.
  const YamlValue* find(std::string_view key) const;
  // Sets `key`: an existing key keeps its place, a new one goes to the end.
  void set(const std::string& key, YamlValue value);

 private:
  friend class YamlComposer;

  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  double float_ = 0.0;
  std::string text_;
  std::vector<YamlValue> items_;
  std::vector<std::string> keys_;
  std::vector<YamlValue> values_;
};

// Reads one YAML document. An empty document (or one of comments only) gives null.
// Plain scalars are typed by the YAML 1.1 rules: null (~, null, empty), booleans (yes/no,
// true/false, on/off in three casings), integers (decimal, 0b binary, 0x hex, leading-zero
// octal, "_" separators, base-60 with ":"), floating-point numbers (with a point, .inf, .nan),
// dates (YYYY-MM-DD) and timestamps; everything else, and every quoted or block scalar, is text.
// A key written twice keeps its first place and takes the later value; keys that are not text
// are held by their text form. Integers beyond 64 bits are held as text.
// Throws YamlError on malformed YAML, more than one document, an impossible date or time, a
// tag other than the standard scalar, sequence and mapping tags, a key that is a sequence or
// mapping, nesting deeper than 64 levels, more than 100000 values or more than 16 MiB of text in
// all (aliases counted each time they are used; each cap is checked while reading, so no input
// makes the reading unbounded), or an alias of an undefined or unfinished anchor. Every message
// ends with the place of the fault, " (line N, column M)", counted from 1.
// A "<<" key merges the mapping it names (or each mapping of the list it names, the earlier ones
// taking precedence) into the enclosing mapping; the mapping's own keys take precedence over
// merged ones.
YamlValue parse_yaml(std::string_view text);

// Whether a value counts as set: not null, false, zero, empty text, an empty sequence or an
// empty mapping. Text of white space only is set.
bool is_set(const YamlValue& value);

// The text form of a value: text as itself, integers in decimal, floating-point numbers in
// their shortest round-trip form (2.0, 1e-05, 1e+16), True/False, None, dates and timestamps in
// their ISO text with a blank before the time, sequences as ['a', 1] and mappings as
// {'k': 'v'} (text elements quoted, dates and timestamps quoted as text).
std::string text_form(const YamlValue& value);

// The flat metadata value: null, booleans, integers, floating-point numbers and text as they
// are; a sequence as the text forms of its elements joined by ", "; anything else as its text
// form.
Value flatten_value(const YamlValue& value);

// A new metadata map of the mapping's keys in their order, each value flattened.
Metadata flatten_mapping(const YamlValue& mapping);

// A front-matter block found at the very top of a text: the text between the fences and the
// body after the closing fence.
struct FrontMatterBlock {
  std::string front;
  std::string body;
};

// Finds the fenced block: the text starts with "---", then white space holding a line feed;
// the front matter runs up to the first line feed that is followed by "---", white space and
// another line feed; the body starts after the last line feed of that closing white space.
// White space is meant in the Unicode sense (text::is_space). No value when the text has no
// such block. Expects text whose line ends are already line feeds.
std::optional<FrontMatterBlock> match_front_matter(std::string_view text);

}  // namespace kesto::ingestion
