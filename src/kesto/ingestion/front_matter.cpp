#include "kesto/ingestion/front_matter.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>

#include "kesto/core/printed.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::ingestion {

YamlValue YamlValue::boolean(bool b) {
  YamlValue v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

YamlValue YamlValue::integer(std::int64_t i) {
  YamlValue v;
  v.kind_ = Kind::integer;
  v.int_ = i;
  return v;
}

YamlValue YamlValue::floating(double d) {
  YamlValue v;
  v.kind_ = Kind::floating;
  v.float_ = d;
  return v;
}

YamlValue YamlValue::text(std::string s) {
  YamlValue v;
  v.kind_ = Kind::text;
  v.text_ = std::move(s);
  return v;
}

YamlValue YamlValue::date(std::string iso) {
  YamlValue v = text(std::move(iso));
  v.kind_ = Kind::date;
  return v;
}

YamlValue YamlValue::timestamp(std::string iso) {
  YamlValue v = text(std::move(iso));
  v.kind_ = Kind::timestamp;
  return v;
}

YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind_ = Kind::sequence;
  v.items_ = std::move(items);
  return v;
}

YamlValue YamlValue::mapping() {
  YamlValue v;
  v.kind_ = Kind::mapping;
  return v;
}

const YamlValue* YamlValue::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &values_[i];
  }
  return nullptr;
}

void YamlValue::set(const std::string& key, YamlValue value) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      values_[i] = std::move(value);
      return;
    }
  }
  keys_.push_back(key);
  values_.push_back(std::move(value));
}

namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxValues = 100000;
// Text held in all values, aliases counted each time they are used: far above any real front
// matter, and low enough that an alias of a long scalar cannot multiply it into gigabytes.
constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

const char* const kTagPrefix = "tag:yaml.org,2002:";

// The implicit typing rules of YAML 1.1 for plain scalars.
const Regex& int_pattern() {
  static const Regex re(
      "[-+]?0b[0-1_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(?:0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return re;
}

const Regex& float_pattern() {
  static const Regex re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
      "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)"
      "|\\.(?:nan|NaN|NAN)");
  return re;
}

const Regex& timestamp_pattern() {
  static const Regex re(
      "([0-9]{4})-([0-9][0-9]?)-([0-9][0-9]?)"
      "(?:(?:[Tt]|[ \\t]+)([0-9][0-9]?):([0-9][0-9]):([0-9][0-9])(?:\\.([0-9]*))?"
      "(?:[ \\t]*(Z|([-+])([0-9][0-9]?)(?::([0-9][0-9]))?))?)?");
  return re;
}

const Regex& date_only_pattern() {
  static const Regex re("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  return re;
}

const Regex& timestamp_resolve_pattern() {
  static const Regex re(
      "[0-9]{4}-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
  return re;
}

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(std::string_view s) {
  for (const char* w : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  for (const char* w : {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Value of an integer scalar already known to match int_pattern; text when beyond 64 bits.
YamlValue make_int(std::string_view raw) {
  std::string s = without_underscores(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) throw YamlError("invalid integer " + quote(raw));
  // The magnitude may reach 2^63 (the most negative integer); anything beyond is overflow.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  auto push = [&](std::uint64_t base, std::uint64_t digit) {
    if (overflow) return;
    if (magnitude > (limit - digit) / base) {
      overflow = true;
      return;
    }
    magnitude = magnitude * base + digit;
  };
  if (s == "0") {
    return YamlValue::integer(0);
  } else if (s.rfind("0b", 0) == 0) {
    if (s.size() == 2) throw YamlError("invalid integer " + quote(raw));
    for (std::size_t i = 2; i < s.size(); ++i) push(2, static_cast<std::uint64_t>(s[i] - '0'));
  } else if (s.rfind("0x", 0) == 0) {
    if (s.size() == 2) throw YamlError("invalid integer " + quote(raw));
    for (std::size_t i = 2; i < s.size(); ++i) {
      char c = s[i];
      auto d = (c >= '0' && c <= '9') ? static_cast<std::uint64_t>(c - '0')
                                      : static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
      push(16, d);
    }
  } else if (s[0] == '0') {
    for (std::size_t i = 1; i < s.size(); ++i) push(8, static_cast<std::uint64_t>(s[i] - '0'));
  } else if (s.find(':') != std::string::npos) {
    // Base 60: each ":"-separated part is one digit, most significant first (parts are < 60
    // except the first, which may be any decimal number).
    std::size_t start = 0;
    while (true) {
      std::size_t colon = s.find(':', start);
      std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::uint64_t part_value = 0;
      bool part_overflow = false;
      for (char c : part) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (part_value > (limit - d) / 10) part_overflow = true;
        if (!part_overflow) part_value = part_value * 10 + d;
      }
      if (part_overflow) overflow = true;
      push(60, 0);
      if (!overflow && magnitude > limit - part_value) overflow = true;
      if (!overflow) magnitude += part_value;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    for (char c : s) push(10, static_cast<std::uint64_t>(c - '0'));
  }
  if (overflow || (!negative && magnitude == limit)) return YamlValue::text(std::string(raw));
  std::int64_t value =
      negative ? (magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude))
               : static_cast<std::int64_t>(magnitude);
  return YamlValue::integer(value);
}

YamlValue make_float(std::string_view raw) {
  std::string s = text::ascii_lower(without_underscores(raw));
  double sign = 1.0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1.0;
    s.erase(0, 1);
  }
  if (s == ".inf") return YamlValue::floating(sign * std::numeric_limits<double>::infinity());
  if (s == ".nan") return YamlValue::floating(std::numeric_limits<double>::quiet_NaN());
  if (s.find(':') != std::string::npos) {
    double value = 0.0;
    std::size_t start = 0;
    while (true) {
      std::size_t colon = s.find(':', start);
      std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      value = value * 60 + std::strtod(part.c_str(), nullptr);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return YamlValue::floating(sign * value);
  }
  double value = 0.0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    value = std::strtod(s.c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    throw YamlError("invalid float " + quote(raw));
  }
  return YamlValue::floating(sign * value);
}

bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

int to_int(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Two digits of a value below 100.
std::string two(int v) {
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// A date or timestamp scalar already known to have the timestamp layout.
YamlValue make_timestamp(std::string_view raw) {
  auto m = timestamp_pattern().full_match_groups(raw);
  if (!m) throw YamlError("invalid timestamp " + quote(raw));
  int year = to_int(m->group(1));
  int month = to_int(m->group(2));
  int day = to_int(m->group(3));
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    throw YamlError("invalid date " + quote(raw));
  }
  std::string out = std::string(m->group(1)) + "-" + two(month) + "-" + two(day);
  if (!m->matched(4)) return YamlValue::date(out);
  int hour = to_int(m->group(4));
  int minute = to_int(m->group(5));
  int second = to_int(m->group(6));
  if (hour > 23 || minute > 59 || second > 59) throw YamlError("invalid time " + quote(raw));
  out += " " + two(hour) + ":" + two(minute) + ":" + two(second);
  if (m->matched(7)) {
    std::string fraction(m->group(7).substr(0, 6));
    fraction.resize(6, '0');
    if (fraction != "000000") out += "." + fraction;
  }
  if (m->matched(8)) {
    if (m->group(8) == "Z") {
      out += "+00:00";
    } else {
      int minutes = to_int(m->group(10)) * 60 + (m->matched(11) ? to_int(m->group(11)) : 0);
      if (minutes >= 24 * 60) throw YamlError("invalid time zone in " + quote(raw));
      bool negative = m->group(9) == "-" && minutes != 0;
      out += (negative ? "-" : "+") + two(minutes / 60) + ":" + two(minutes % 60);
    }
  }
  return YamlValue::timestamp(out);
}

YamlValue resolve_plain(const std::string& s) {
  if (is_null_word(s)) return YamlValue::null();
  if (auto b = bool_word(s)) return YamlValue::boolean(*b);
  if (int_pattern().full_match(s)) return make_int(s);
  if (float_pattern().full_match(s)) return make_float(s);
  if (date_only_pattern().full_match(s) || timestamp_resolve_pattern().full_match(s)) return make_timestamp(s);
  return YamlValue::text(s);
}

// A scalar carrying an explicit standard tag.
YamlValue resolve_tagged(const std::string& tag, const std::string& s) {
  std::string name = tag.substr(std::string(kTagPrefix).size());
  if (name == "str") return YamlValue::text(s);
  if (name == "null") return YamlValue::null();
  if (name == "bool") {
    std::string lower = text::ascii_lower(s);
    if (lower == "yes" || lower == "true" || lower == "on") return YamlValue::boolean(true);
    if (lower == "no" || lower == "false" || lower == "off") return YamlValue::boolean(false);
  } else if (name == "int") {
    if (int_pattern().full_match(s)) return make_int(s);
  } else if (name == "float") {
    if (float_pattern().full_match(s)) return make_float(s);
    if (int_pattern().full_match(s)) {
      YamlValue i = make_int(s);
      if (i.kind() == YamlValue::Kind::integer) return YamlValue::floating(static_cast<double>(i.as_int()));
    }
  } else if (name == "timestamp") {
    if (timestamp_pattern().full_match(s)) return make_timestamp(s);
  } else {
    throw YamlError("could not determine a constructor for the tag " + quote(tag));
  }
  throw YamlError("invalid value " + quote(s) + " for the tag " + quote(tag));
}

}  // namespace

// Builds values from the parser's events, one level per open collection, so that every cap is
// checked before anything it guards is allocated.
class YamlComposer {
 public:
  explicit YamlComposer(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw YamlError("out of memory while reading YAML");
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~YamlComposer() { yaml_parser_delete(&parser_); }
  YamlComposer(const YamlComposer&) = delete;
  YamlComposer& operator=(const YamlComposer&) = delete;

  YamlValue compose() {
    bool seen_document = false;
    while (true) {
      Event event(parser_);
      try {
        dispatch(event.e, seen_document);
      } catch (const YamlError& e) {
        // A value refused after the syntax was read (a date, a tag, an alias) is placed too.
        const std::string message = e.what();
        if (message.find("(line ") != std::string::npos) throw;
        throw YamlError(message + " (line " + std::to_string(event.e.start_mark.line + 1) + ", column " +
                        std::to_string(event.e.start_mark.column + 1) + ")");
      }
      if (event.e.type == YAML_STREAM_END_EVENT) return root_ ? std::move(*root_) : YamlValue::null();
    }
  }

 private:
  // Builds the document from one event of the parser.
  void dispatch(const yaml_event_t& e, bool& seen_document) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (seen_document) throw YamlError("expected a single document in the stream, but found another document");
        seen_document = true;
        anchors_.clear();
        break;
      case YAML_SCALAR_EVENT:
        on_scalar(e);
        break;
      case YAML_ALIAS_EVENT:
        on_alias(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        open(e, Frame::Kind::sequence);
        break;
      case YAML_MAPPING_START_EVENT:
        open(e, Frame::Kind::mapping);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close();
        break;
      default:
        break;
    }
  }

  // Size of a finished value: values and text it holds, and its levels below itself.
  struct Stats {
    std::size_t values = 0;
    std::size_t text_bytes = 0;
    int height = 0;
  };

  struct Anchored {
    YamlValue value;
    Stats stats;
  };

  struct Frame {
    enum class Kind { sequence, mapping };
    Kind kind = Kind::sequence;
    std::string anchor;
    Stats stats;
    std::vector<YamlValue> items;
    // Entries as the mapping lists them, and entries merged in by "<<" keys, each in order.
    std::vector<std::pair<std::string, YamlValue>> own;
    std::vector<std::pair<std::string, YamlValue>> merged;
    std::optional<std::string> pending_key;
    bool pending_merge = false;
  };

  // One parsed event, released when it goes out of scope.
  struct Event {
    explicit Event(yaml_parser_t& parser) {
      if (!yaml_parser_parse(&parser, &e)) throw YamlError(describe_error(parser));
    }
    ~Event() { yaml_event_delete(&e); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t e{};
  };

  static std::string describe_error(const yaml_parser_t& parser) {
    if (parser.error == YAML_MEMORY_ERROR) return "out of memory while reading YAML";
    auto at = [](const yaml_mark_t& mark) {
      return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ")";
    };
    std::string message;
    if (parser.context) message = std::string(parser.context) + at(parser.context_mark) + ": ";
    message += parser.problem ? parser.problem : "malformed YAML";
    message += at(parser.problem_mark);
    return message;
  }

  static std::string text_of(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  }

  int depth() const { return static_cast<int>(stack_.size()); }

  void check_depth(int levels) const {
    if (levels > kMaxDepth) throw YamlError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  void count(std::size_t values, std::size_t text_bytes) {
    values_ += values;
    text_bytes_ += text_bytes;
    if (values_ > kMaxValues) throw YamlError("more than " + std::to_string(kMaxValues) + " values");
    if (text_bytes_ > kMaxTextBytes) {
      throw YamlError("more than " + std::to_string(kMaxTextBytes >> 20) + " MiB of text");
    }
  }

  static void check_collection_tag(const yaml_char_t* raw_tag, const char* name) {
    std::string tag = text_of(raw_tag);
    if (tag.empty() || tag == "!" || tag == std::string(kTagPrefix) + name) return;
    throw YamlError("could not determine a constructor for the tag " + quote(tag));
  }

  void on_scalar(const yaml_event_t& e) {
    check_depth(depth());
    const auto& s = e.data.scalar;
    count(1, s.length);
    std::string value(reinterpret_cast<const char*>(s.value), s.length);
    std::string tag = text_of(s.tag);
    bool merge_key = false;
    YamlValue out;
    if (tag.empty() && s.plain_implicit) {
      merge_key = value == "<<";
      out = merge_key ? YamlValue::text(value) : resolve_plain(value);
    } else if (tag.empty() || tag == "!") {
      out = YamlValue::text(std::move(value));
    } else if (tag == std::string(kTagPrefix) + "merge") {
      merge_key = true;
      out = YamlValue::text(std::move(value));
    } else if (tag.rfind(kTagPrefix, 0) == 0) {
      out = resolve_tagged(tag, value);
    } else {
      throw YamlError("could not determine a constructor for the tag " + quote(tag));
    }
    finish(std::move(out), Stats{1, s.length, 0}, text_of(s.anchor), merge_key);
  }

  void on_alias(const yaml_event_t& e) {
    std::string name = text_of(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      for (const auto& frame : stack_) {
        if (frame.anchor == name) throw YamlError("found recursive alias " + quote(name));
      }
      throw YamlError("found undefined alias " + quote(name));
    }
    check_depth(depth() + it->second.stats.height);
    count(it->second.stats.values, it->second.stats.text_bytes);
    finish(YamlValue(it->second.value), it->second.stats, "", false);
  }

  void open(const yaml_event_t& e, Frame::Kind kind) {
    check_depth(depth());
    count(1, 0);
    const bool sequence = kind == Frame::Kind::sequence;
    check_collection_tag(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag, sequence ? "seq" : "map");
    Frame frame;
    frame.kind = kind;
    frame.anchor = text_of(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
    frame.stats.values = 1;
    stack_.push_back(std::move(frame));
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    YamlValue out;
    if (frame.kind == Frame::Kind::sequence) {
      out = YamlValue::sequence(std::move(frame.items));
    } else {
      out = YamlValue::mapping();
      std::unordered_map<std::string, std::size_t> place;
      auto put = [&](std::pair<std::string, YamlValue>& entry) {
        auto [it, fresh] = place.emplace(entry.first, out.keys_.size());
        if (fresh) {
          out.keys_.push_back(std::move(entry.first));
          out.values_.push_back(std::move(entry.second));
        } else {
          out.values_[it->second] = std::move(entry.second);
        }
      };
      for (auto& entry : frame.merged) put(entry);
      for (auto& entry : frame.own) put(entry);
    }
    finish(std::move(out), frame.stats, frame.anchor, false);
  }

  // Hands a finished value to the collection that holds it, or makes it the document.
  void finish(YamlValue value, const Stats& stats, const std::string& anchor, bool merge_key) {
    if (!anchor.empty()) anchors_[anchor] = Anchored{value, stats};
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    parent.stats.values += stats.values;
    parent.stats.text_bytes += stats.text_bytes;
    parent.stats.height = std::max(parent.stats.height, stats.height + 1);
    if (parent.kind == Frame::Kind::sequence) {
      parent.items.push_back(std::move(value));
      return;
    }
    if (!parent.pending_key) {
      if (value.is_sequence() || value.is_mapping()) throw YamlError("a list or a map cannot be a key of a mapping");
      parent.pending_key = text_form(value);
      parent.pending_merge = merge_key;
      return;
    }
    if (parent.pending_merge) {
      merge_into(parent, std::move(value));
    } else {
      parent.own.emplace_back(std::move(*parent.pending_key), std::move(value));
    }
    parent.pending_key.reset();
    parent.pending_merge = false;
  }

  // A "<<" entry: a mapping's entries, or those of each mapping of a list with the earlier
  // mappings applied last so that they win.
  static void merge_into(Frame& parent, YamlValue value) {
    auto take = [&](YamlValue& mapping) {
      for (std::size_t i = 0; i < mapping.keys_.size(); ++i) {
        parent.merged.emplace_back(std::move(mapping.keys_[i]), std::move(mapping.values_[i]));
      }
    };
    if (value.is_mapping()) {
      take(value);
      return;
    }
    if (!value.is_sequence()) {
      throw YamlError("while constructing a mapping: expected a mapping or list of mappings for merging");
    }
    for (const auto& item : value.items_) {
      if (!item.is_mapping()) throw YamlError("while constructing a mapping: expected a mapping for merging");
    }
    for (auto it = value.items_.rbegin(); it != value.items_.rend(); ++it) take(*it);
  }

  yaml_parser_t parser_{};
  std::vector<Frame> stack_;
  std::map<std::string, Anchored> anchors_;
  std::optional<YamlValue> root_;
  std::size_t values_ = 0;
  std::size_t text_bytes_ = 0;
};
namespace {

std::string bracketed_element(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::text:
    case YamlValue::Kind::date:
    case YamlValue::Kind::timestamp:
      return quote(value.as_text());
    default:
      return text_form(value);
  }
}

}  // namespace

YamlValue parse_yaml(std::string_view text) {
  return YamlComposer(text).compose();
}
bool is_set(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::null:
      return false;
    case YamlValue::Kind::boolean:
      return value.as_bool();
    case YamlValue::Kind::integer:
      return value.as_int() != 0;
    case YamlValue::Kind::floating:
      return value.as_float() != 0.0;
    case YamlValue::Kind::text:
      return !value.as_text().empty();
    case YamlValue::Kind::date:
    case YamlValue::Kind::timestamp:
      return true;
    case YamlValue::Kind::sequence:
    case YamlValue::Kind::mapping:
      return value.size() != 0;
  }
  return false;
}

std::string text_form(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::null:
      return "None";
    case YamlValue::Kind::boolean:
      return value.as_bool() ? "True" : "False";
    case YamlValue::Kind::integer:
      return std::to_string(value.as_int());
    case YamlValue::Kind::floating:
      return float_repr(value.as_float());
    case YamlValue::Kind::text:
    case YamlValue::Kind::date:
    case YamlValue::Kind::timestamp:
      return value.as_text();
    case YamlValue::Kind::sequence: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items().size(); ++i) {
        if (i) out += ", ";
        out += bracketed_element(value.items()[i]);
      }
      return out + "]";
    }
    case YamlValue::Kind::mapping: {
      std::string out = "{";
      for (std::size_t i = 0; i < value.keys().size(); ++i) {
        if (i) out += ", ";
        out += quote(value.keys()[i]) + ": " + bracketed_element(value.values()[i]);
      }
      return out + "}";
    }
  }
  return "None";
}

Value flatten_value(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::null:
      return Value();
    case YamlValue::Kind::boolean:
      return Value(value.as_bool());
    case YamlValue::Kind::integer:
      return Value(value.as_int());
    case YamlValue::Kind::floating:
      return Value(value.as_float());
    case YamlValue::Kind::text:
      return Value(value.as_text());
    case YamlValue::Kind::sequence: {
      std::vector<std::string> parts;
      for (const auto& item : value.items()) parts.push_back(text_form(item));
      return Value(text::join(parts, ", "));
    }
    default:
      return Value(text_form(value));
  }
}

Metadata flatten_mapping(const YamlValue& mapping) {
  Metadata out = Metadata::object();
  for (std::size_t i = 0; i < mapping.keys().size(); ++i) out[mapping.keys()[i]] = flatten_value(mapping.values()[i]);
  return out;
}

std::optional<FrontMatterBlock> match_front_matter(std::string_view raw) {
  if (raw.substr(0, 3) != "---") return std::nullopt;
  const std::u32string t = text::decode(raw);
  const std::size_t n = t.size();
  auto space_run_end = [&](std::size_t from) {
    while (from < n && text::is_space(t[from])) ++from;
    return from;
  };
  auto last_newline_in = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    for (std::size_t i = to; i > from; --i) {
      if (t[i - 1] == U'\n') return i - 1;
    }
    return std::nullopt;
  };
  // A closing fence at line feed q: "\n---", then white space holding a line feed. Gives the
  // start of the body.
  auto closing_at = [&](std::size_t q) -> std::optional<std::size_t> {
    if (q + 4 > n || t[q] != U'\n' || t[q + 1] != U'-' || t[q + 2] != U'-' || t[q + 3] != U'-') return std::nullopt;
    std::size_t end = space_run_end(q + 4);
    auto nl = last_newline_in(q + 4, end);
    if (!nl) return std::nullopt;
    return *nl + 1;
  };
  auto encode = [&](std::size_t from, std::size_t to) {
    return text::encode(std::u32string_view(t).substr(from, to - from));
  };

  const std::size_t open_run_end = space_run_end(3);
  auto p_max = last_newline_in(3, open_run_end);
  if (!p_max) return std::nullopt;
  // The opening run ends at its last line feed when a closing fence exists after it.
  for (std::size_t q = *p_max + 1; q < n; ++q) {
    if (t[q] != U'\n') continue;
    if (auto body = closing_at(q)) return FrontMatterBlock{encode(*p_max + 1, q), encode(*body, n)};
  }
  // Otherwise the opening run may end at an earlier line feed, with the closing fence taking
  // the run's last line feed.
  if (auto p = last_newline_in(3, *p_max)) {
    if (auto body = closing_at(*p_max)) return FrontMatterBlock{encode(*p + 1, *p_max), encode(*body, n)};
  }
  return std::nullopt;
}

}  // namespace kesto::ingestion
