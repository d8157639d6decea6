#include "kesto/core/json.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::json {

namespace {

void write_string(std::string& out, std::string_view s, bool ensure_ascii, bool strict = false) {
  if (strict && !ensure_ascii && !text::is_valid_utf8(s)) {
    write_string(out, text::encode(text::decode(s)), false);
    return;
  }
  out.push_back('"');
  // Most texts are printable ASCII that needs no escape: they are written as they are.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
    out += s;
    out.push_back('"');
    return;
  }
  auto escape_unit = [&](unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
  };
  if (!ensure_ascii) {
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            escape_unit(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    out.push_back('"');
    return;
  }
  for (char32_t c : text::decode(s)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else if (c > 0xFFFF) {
          unsigned v = static_cast<unsigned>(c) - 0x10000;
          escape_unit(0xD800 | (v >> 10));
          escape_unit(0xDC00 | (v & 0x3FF));
        } else {
          escape_unit(static_cast<unsigned>(c));
        }
    }
  }
  out.push_back('"');
}

// The prefix of a verbatim number's stand-in text; the number's characters follow it. Its
// bytes are not UTF-8, so no parsed text can hold it.
constexpr std::string_view kVerbatimNumber{"\xFFkesto-number\xFF"};

// Whether the text is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_literal(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The number's characters of a verbatim number, else none.
std::optional<std::string_view> verbatim_digits(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view text = v.get_ref<const std::string&>();
  if (!text.starts_with(kVerbatimNumber)) return std::nullopt;
  text.remove_prefix(kVerbatimNumber.size());
  if (!is_number_literal(text)) return std::nullopt;
  return text;
}

struct Writer {
  const Style& style;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  explicit Writer(const Style& s) : style(s) {
    item_sep = !s.item_separator.empty() ? s.item_separator : (s.indent ? "," : ", ");
    key_sep = !s.key_separator.empty() ? s.key_separator : ": ";
  }

  void newline(int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(*style.indent * level), ' ');
  }

  void write(const Value& v, int level) {
    switch (v.type()) {
      case Value::value_t::null:
        out += "null";
        return;
      case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Value::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
      case Value::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
      case Value::value_t::number_float: {
        double d = v.get<double>();
        if (style.strict && !std::isfinite(d)) {
          out += "null";
        } else if (std::isnan(d)) {
          out += "NaN";
        } else if (std::isinf(d)) {
          out += d < 0 ? "-Infinity" : "Infinity";
        } else {
          out += float_repr(d);
        }
        return;
      }
      case Value::value_t::string:
        if (auto digits = verbatim_digits(v)) {
          out += *digits;
          return;
        }
        write_string(out, v.get_ref<const std::string&>(), style.ensure_ascii, style.strict);
        return;
      case Value::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : v) {
          if (!first) out += item_sep;
          first = false;
          if (style.indent) newline(level + 1);
          write(element, level + 1);
        }
        if (style.indent) newline(level);
        out.push_back(']');
        return;
      }
      case Value::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        std::vector<Value::const_iterator> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
        if (style.sort_keys) {
          std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& it : items) {
          if (!first) out += item_sep;
          first = false;
          if (style.indent) newline(level + 1);
          write_string(out, it.key(), style.ensure_ascii, style.strict);
          out += key_sep;
          write(it.value(), level + 1);
        }
        if (style.indent) newline(level);
        out.push_back('}');
        return;
      }
      default:
        out += "null";
    }
  }
};

}  // namespace

std::string dump(const Value& value, const Style& style) {
  Writer w(style);
  w.write(value, 0);
  return std::move(w.out);
}

namespace {

// Builds the value the standard parser builds (a repeated key keeps its first place and takes
// the last value), but in time linear in the text. A map keeps its members in a vector of
// pairs with a constant key, which the standard parser searches before adding each member
// (n² for a map of n members, such as a manifest of 100000 files) and which copies every member
// whole when it grows. So the members of a map being read are gathered in a vector of movable
// pairs and moved into the map at its end; a large map is searched for repeated keys once, at
// its end, through a hash table.
class ValueBuilder {
 public:
  ValueBuilder(Value& root, int max_depth, std::string verbatim_key = {})
      : root_(root), max_depth_(max_depth), verbatim_key_(std::move(verbatim_key)) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Value::number_integer_t v) { return put(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(v); }
  bool number_float(Value::number_float_t v, const std::string& raw) {
    if (at_verbatim_key() && float_repr(v) != raw) return put(std::string(kVerbatimNumber) + raw);
    return put(v);
  }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Value::binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }

  bool end_object() {
    Open& top = open_.back();
    if (top.members.size() > kSearchUpTo) fold_repeated_keys(top.members);
    *top.container = map_of_distinct(std::move(top.members));
    open_.pop_back();
    return true;
  }

  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool key(std::string& key) {
    auto& members = open_.back().members;
    if (members.size() < kSearchUpTo) {
      for (auto& member : members) {
        if (member.first == key) {
          member_ = &member.second;
          return true;
        }
      }
    }
    members.emplace_back(std::move(key), nullptr);
    member_ = &members.back().second;
    return true;
  }

  // Whether the value being read is the one of the verbatim key in a message: a member of
  // the top-level map, or of a map that is an element of the top-level list.
  bool at_verbatim_key() const {
    if (verbatim_key_.empty() || open_.empty() || open_.size() > 2) return false;
    if (!open_.back().container->is_object() || open_.back().members.empty()) return false;
    if (open_.size() == 2 && !open_.front().container->is_array()) return false;
    const auto& member = open_.back().members.back();
    return &member.second == member_ && member.first == verbatim_key_;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  using Members = std::vector<std::pair<std::string, Value>>;

  // Up to this many members a map's repeated keys are found by searching it as they come.
  static constexpr std::size_t kSearchUpTo = 16;

  struct Open {
    Value* container;
    Members members;  // of a map, until it ends
  };

  // Gives each repeated key of `members` its first place and its last value, dropping the
  // later members of that key, through an open-addressing table of member positions.
  static void fold_repeated_keys(Members& members) {
    std::size_t capacity = 1;
    while (capacity < members.size() * 2) capacity <<= 1;
    std::vector<std::uint32_t> slots(capacity, 0);  // position + 1; 0 is free
    std::vector<bool> repeated(members.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::size_t slot = std::hash<std::string_view>{}(members[i].first) & (capacity - 1);
      for (;; slot = (slot + 1) & (capacity - 1)) {
        if (slots[slot] == 0) {
          slots[slot] = static_cast<std::uint32_t>(i + 1);
          break;
        }
        auto& first = members[slots[slot] - 1];
        if (first.first == members[i].first) {
          first.second = std::move(members[i].second);
          repeated[i] = true;
          any = true;
          break;
        }
      }
    }
    if (!any) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (repeated[i]) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }

  // The slot the next value goes to: the root, a new element of the open list, or the member
  // whose key was read last. Slots stay put while a nested value is being read, because what
  // holds them grows only after that value is complete.
  template <class V>
  Value* place(V&& v) {
    if (open_.empty()) {
      root_ = Value(std::forward<V>(v));
      return &root_;
    }
    Value& top = *open_.back().container;
    if (top.is_array()) {
      auto& elements = top.get_ref<Value::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    *member_ = Value(std::forward<V>(v));
    return member_;
  }

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(Value::value_t type) {
    if (max_depth_ > 0 && open_.size() >= static_cast<std::size_t>(max_depth_)) {
      throw ValueError("invalid JSON: nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    Value* container = place(type);
    open_.push_back(Open{container, {}});
    return true;
  }

  Value& root_;
  int max_depth_;
  std::string verbatim_key_;
  std::vector<Open> open_;
  Value* member_ = nullptr;
};

// The standard JSON grammar, refusing nesting deeper than `max_depth` when it is above 0.
Value parse_limited(std::string_view text, int max_depth, const std::string& verbatim_key) {
  Value root;
  ValueBuilder builder(root, max_depth, verbatim_key);
  try {
    Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError(std::string("invalid JSON: ") + e.what());
  }
  return root;
}

}  // namespace

namespace {

// A text of NUL-framed marker characters that stands in for one non-finite number while the
// standard parser reads the rest. A string of the input equal to a marker is detected by the
// count check in parse, so a marker is never mistaken for data.
constexpr std::string_view kNanMarker = "\"\\u0000kesto-NaN\\u0000\"";
constexpr std::string_view kInfMarker = "\"\\u0000kesto-Infinity\\u0000\"";
constexpr std::string_view kNegInfMarker = "\"\\u0000kesto--Infinity\\u0000\"";

bool word_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.compare(pos, word.size(), word) != 0) return false;
  std::size_t end = pos + word.size();
  if (end < text.size()) {
    char c = text[end];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') return false;
  }
  return true;
}

// Replaces each bare NaN, Infinity and -Infinity outside strings by its marker; counts them.
std::string mark_nonfinite(std::string_view text, std::size_t& count) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (word_at(text, i, "NaN")) {
      out += kNanMarker;
      i += 2;
      ++count;
    } else if (word_at(text, i, "Infinity")) {
      out += kInfMarker;
      i += 7;
      ++count;
    } else if (word_at(text, i, "-Infinity")) {
      out += kNegInfMarker;
      i += 8;
      ++count;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::size_t unmark_nonfinite(Value& v) {
  static const std::string nan_text = std::string("\0kesto-NaN\0", 11);
  static const std::string inf_text = std::string("\0kesto-Infinity\0", 16);
  static const std::string neg_inf_text = std::string("\0kesto--Infinity\0", 17);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == nan_text) {
      v = std::numeric_limits<double>::quiet_NaN();
      return 1;
    }
    if (s == inf_text) {
      v = std::numeric_limits<double>::infinity();
      return 1;
    }
    if (s == neg_inf_text) {
      v = -std::numeric_limits<double>::infinity();
      return 1;
    }
    return 0;
  }
  std::size_t n = 0;
  if (v.is_array() || v.is_object()) {
    for (auto& element : v) n += unmark_nonfinite(element);
  }
  return n;
}

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
  if (!options.allow_nonfinite) return parse_limited(text, options.max_depth, options.verbatim_number_key);
  std::size_t marked = 0;
  std::string marked_text = mark_nonfinite(text, marked);
  if (marked == 0) return parse_limited(text, options.max_depth, options.verbatim_number_key);
  Value v = parse_limited(marked_text, options.max_depth, options.verbatim_number_key);
  if (unmark_nonfinite(v) != marked) {
    throw ValueError("invalid JSON: a text collides with the stand-in for a non-finite number");
  }
  return v;
}

bool is_verbatim_number(const Value& value) {
  return verbatim_digits(value).has_value();
}

Value read_file(const std::filesystem::path& path) {
  std::string bytes = fs::read_bytes(path);
  text::require_utf8(bytes, path.string());
  return parse(bytes);
}

void write_state_file(const std::filesystem::path& path, const Value& value) {
  fs::atomic_write_text(path, dump(value, state_file_style()));
}

bool write_report_file(const std::filesystem::path& path, const Value& value) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return false;
  fs::atomic_write_text(path, dump(value, report_file_style()));
  return true;
}

}  // namespace kesto::json
