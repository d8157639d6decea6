#include "kesto/embedders/hf_tokenizer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::embedders {
namespace {

using Json = Value;

// ---------------------------------------------------------------------------------------------
// Unicode helpers

std::u32string to_u32(std::string_view s) {
  return text::decode(s);
}
std::string to_utf8(std::u32string_view s) {
  return text::encode(s);
}

bool is_rust_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool is_other(char32_t c) {
  auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CN ||
         cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CS;
}

bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  auto cat = category(c);
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_numeric(char32_t c) {
  auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

std::string unicode_normalize(std::string_view s, int options) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  if (n < 0) return std::string(s);
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

// Full lower-case mapping of one code point; the one multi-character mapping is U+0130.
void append_lower(std::u32string& out, char32_t c) {
  if (c == 0x130) {
    out += U'i';
    out += char32_t{0x307};
    return;
  }
  out += static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

std::string lowercase(std::string_view s) {
  std::u32string out;
  for (char32_t c : to_u32(s)) append_lower(out, c);
  return to_utf8(out);
}

std::string strip_accents(std::string_view s) {
  std::u32string out;
  for (char32_t c : to_u32(s))
    if (category(c) != UTF8PROC_CATEGORY_MN) out += c;
  return to_utf8(out);
}

std::vector<std::string> graphemes(std::string_view s) {
  std::vector<std::string> result;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t i = 0;
  std::string current;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = text::code_point_at(s, i, c);
    const auto cp = static_cast<utf8proc_int32_t>(c);
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      result.push_back(std::move(current));
      current.clear();
    }
    current.append(s.substr(i, len));
    previous = cp;
    i += len;
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

std::string base64_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : in) {
    if (ch == '=' || ch == '\n' || ch == '\r') continue;
    auto pos = alphabet.find(ch);
    if (pos == std::string::npos) throw ValueError("invalid base64 data");
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

[[noreturn]] void unsupported(const std::string& origin, const std::string& part, const Json& node) {
  std::string type = node.is_object() && node.contains("type") && node["type"].is_string()
                         ? node["type"].get<std::string>()
                         : json::dump(node);
  throw ValueError(origin + ": unsupported " + part + " " + type);
}

std::string get_string(const Json& node, const char* key, const std::string& fallback = "") {
  if (node.is_object() && node.contains(key) && node[key].is_string()) return node[key].get<std::string>();
  return fallback;
}

bool get_bool(const Json& node, const char* key, bool fallback) {
  if (node.is_object() && node.contains(key) && node[key].is_boolean()) return node[key].get<bool>();
  return fallback;
}

// A "pattern" member: {"String": "..."} (a literal) or {"Regex": "..."}.
std::string pattern_regex(const Json& pattern, const std::string& origin) {
  if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string())
    return pattern["Regex"].get<std::string>();
  if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string()) {
    std::string literal = pattern["String"].get<std::string>();
    std::string escaped = "\\Q";
    for (std::size_t i = 0; i < literal.size(); ++i) {
      if (literal.compare(i, 2, "\\E") == 0) {
        escaped += "\\E\\\\E\\Q";
        ++i;
      } else {
        escaped += literal[i];
      }
    }
    return escaped + "\\E";
  }
  throw ValueError(origin + ": unsupported pattern " + json::dump(pattern));
}

// ---------------------------------------------------------------------------------------------
// The SentencePiece character map: a double-array trie over UTF-8 bytes whose leaves point
// into a blob of NUL-terminated replacement texts.

class CharsMap {
 public:
  explicit CharsMap(const std::string& blob) {
    if (blob.size() < 4) throw ValueError("precompiled charsmap too short");
    std::uint32_t trie_size = 0;
    for (int i = 3; i >= 0; --i)
      trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(i)]);
    if (trie_size % 4 != 0 || 4 + static_cast<std::size_t>(trie_size) > blob.size())
      throw ValueError("precompiled charsmap malformed");
    units_.resize(trie_size / 4);
    for (std::size_t i = 0; i < units_.size(); ++i) {
      std::uint32_t u = 0;
      for (int b = 3; b >= 0; --b)
        u = (u << 8) | static_cast<unsigned char>(blob[4 + i * 4 + static_cast<std::size_t>(b)]);
      units_[i] = u;
    }
    normalized_ = blob.substr(4 + trie_size);
  }

  // The replacement for the shortest key that starts `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    auto results = prefix_values(chunk);
    if (results.empty()) return std::nullopt;
    std::size_t start = results.front();
    if (start >= normalized_.size()) return std::nullopt;
    std::size_t end = normalized_.find('\0', start);
    if (end == std::string::npos) end = normalized_.size();
    return std::string_view(normalized_).substr(start, end - start);
  }

 private:
  static std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1u) == 1u; }
  static std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }

  std::vector<std::size_t> prefix_values(std::string_view key) const {
    std::vector<std::size_t> results;
    if (units_.empty()) return results;
    std::size_t node = 0;
    node ^= offset(units_[node]);
    for (char ch : key) {
      auto c = static_cast<unsigned char>(ch);
      if (c == 0) break;
      node ^= c;
      if (node >= units_.size()) return results;
      std::uint32_t unit = units_[node];
      if (label(unit) != c) return results;
      node ^= offset(unit);
      if (node >= units_.size()) return results;
      if (has_leaf(unit)) results.push_back(value(units_[node]));
    }
    return results;
  }

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

// ---------------------------------------------------------------------------------------------
// Normalisers

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual std::string apply(const std::string& s) const = 0;
};

struct BertNormalizer : Normalizer {
  bool clean_text = true, chinese = true, accents = true, lower = true;
  std::string apply(const std::string& s) const override {
    std::u32string out;
    for (char32_t c : to_u32(s)) {
      if (clean_text) {
        if (c == 0 || c == 0xFFFD || (c != '\t' && c != '\n' && c != '\r' && is_other(c))) continue;
        if (c == '\t' || c == '\n' || c == '\r' || is_rust_whitespace(c)) c = ' ';
      }
      if (chinese && is_chinese_char(c)) {
        out += U' ';
        out += c;
        out += U' ';
      } else {
        out += c;
      }
    }
    std::string result = to_utf8(out);
    if (accents) result = strip_accents(unicode_normalize(result, UTF8PROC_DECOMPOSE));
    if (lower) result = lowercase(result);
    return result;
  }
};

struct FunctionNormalizer : Normalizer {
  std::function<std::string(const std::string&)> fn;
  std::string apply(const std::string& s) const override { return fn(s); }
};

struct ReplaceNormalizer : Normalizer {
  std::unique_ptr<Regex> pattern;
  std::string content;
  std::string apply(const std::string& s) const override {
    return pattern->replace(s, [this](const Regex::Match&) { return content; });
  }
};

struct PrecompiledNormalizer : Normalizer {
  std::unique_ptr<CharsMap> map;
  std::string apply(const std::string& s) const override {
    if (!map) return s;
    std::string out;
    for (const std::string& grapheme : graphemes(s)) {
      if (grapheme.size() < 6) {
        if (auto norm = map->transform(grapheme)) {
          out += *norm;
          continue;
        }
      }
      std::size_t i = 0;
      while (i < grapheme.size()) {
        char32_t cp = 0;
        const std::size_t len = text::code_point_at(grapheme, i, cp);
        std::string_view part = std::string_view(grapheme).substr(i, len);
        if (auto norm = map->transform(part)) {
          out += *norm;
        } else {
          out += part;
        }
        i += len;
      }
    }
    return out;
  }
};

struct SequenceNormalizer : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> parts;
  std::string apply(const std::string& s) const override {
    std::string current = s;
    for (const auto& part : parts) current = part->apply(current);
    return current;
  }
};

std::unique_ptr<Normalizer> make_normalizer(const Json& node, const std::string& origin) {
  if (node.is_null()) return nullptr;
  std::string type = get_string(node, "type");
  if (type == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    n->clean_text = get_bool(node, "clean_text", true);
    n->chinese = get_bool(node, "handle_chinese_chars", true);
    n->lower = get_bool(node, "lowercase", true);
    n->accents = node.contains("strip_accents") && node["strip_accents"].is_boolean()
                     ? node["strip_accents"].get<bool>()
                     : n->lower;
    return n;
  }
  auto fn = std::make_unique<FunctionNormalizer>();
  if (type == "Lowercase") {
    fn->fn = [](const std::string& s) { return lowercase(s); };
  } else if (type == "StripAccents") {
    fn->fn = [](const std::string& s) { return strip_accents(s); };
  } else if (type == "NFC") {
    fn->fn = [](const std::string& s) { return unicode_normalize(s, UTF8PROC_COMPOSE); };
  } else if (type == "NFD") {
    fn->fn = [](const std::string& s) { return unicode_normalize(s, UTF8PROC_DECOMPOSE); };
  } else if (type == "NFKC") {
    fn->fn = [](const std::string& s) { return unicode_normalize(s, UTF8PROC_COMPOSE | UTF8PROC_COMPAT); };
  } else if (type == "NFKD") {
    fn->fn = [](const std::string& s) { return unicode_normalize(s, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT); };
  } else if (type == "Strip") {
    bool left = get_bool(node, "strip_left", true), right = get_bool(node, "strip_right", true);
    fn->fn = [left, right](const std::string& s) {
      auto cps = to_u32(s);
      std::size_t b = 0, e = cps.size();
      while (left && b < e && is_rust_whitespace(cps[b])) ++b;
      while (right && e > b && is_rust_whitespace(cps[e - 1])) --e;
      return to_utf8(std::u32string_view(cps).substr(b, e - b));
    };
  } else if (type == "Prepend") {
    std::string prefix = get_string(node, "prepend");
    fn->fn = [prefix](const std::string& s) { return s.empty() ? s : prefix + s; };
  } else if (type == "Replace") {
    auto r = std::make_unique<ReplaceNormalizer>();
    r->pattern = std::make_unique<Regex>(pattern_regex(node.at("pattern"), origin));
    r->content = get_string(node, "content");
    return r;
  } else if (type == "Precompiled") {
    auto p = std::make_unique<PrecompiledNormalizer>();
    std::string data = get_string(node, "precompiled_charsmap");
    if (!data.empty()) p->map = std::make_unique<CharsMap>(base64_decode(data));
    return p;
  } else if (type == "Sequence") {
    auto seq = std::make_unique<SequenceNormalizer>();
    for (const auto& part : node.at("normalizers"))
      if (auto n = make_normalizer(part, origin)) seq->parts.push_back(std::move(n));
    return seq;
  } else {
    unsupported(origin, "normalizer", node);
  }
  return fn;
}

// ---------------------------------------------------------------------------------------------
// Pre-tokenisers: each turns a list of pieces into a finer list of pieces.

// A piece of text, and whether it begins the text it was cut from (prefix rules apply there).
struct Segment {
  std::string text;
  bool at_start = false;
};
using Pieces = std::vector<Segment>;

enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

SplitBehavior parse_behavior(const std::string& name, const std::string& origin) {
  if (name == "Removed") return SplitBehavior::removed;
  if (name == "Isolated") return SplitBehavior::isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
  if (name == "MergedWithNext") return SplitBehavior::merged_with_next;
  if (name == "Contiguous") return SplitBehavior::contiguous;
  throw ValueError(origin + ": unsupported split behavior " + name);
}

// Splits `s` at the delimiter spans (byte ranges, in order) per `behavior`.
Pieces split_spans(const std::string& s, const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                   SplitBehavior behavior) {
  // Mark each stretch as delimiter or not, then combine as the behaviour asks.
  struct Part {
    Segment segment;
    bool delimiter;
  };
  std::vector<Part> parts;
  std::size_t pos = 0;
  for (const auto& [b, e] : spans) {
    if (b > pos) parts.push_back({{s.substr(pos, b - pos), pos == 0}, false});
    if (e > b) parts.push_back({{s.substr(b, e - b), b == 0}, true});
    pos = e;
  }
  if (pos < s.size()) parts.push_back({{s.substr(pos), pos == 0}, false});
  Pieces out;
  switch (behavior) {
    case SplitBehavior::removed:
      for (auto& [p, d] : parts)
        if (!d) out.push_back(p);
      break;
    case SplitBehavior::isolated:
      for (auto& [p, d] : parts) out.push_back(p);
      break;
    case SplitBehavior::contiguous: {
      bool last_delim = false;
      for (auto& [p, d] : parts) {
        if (d && last_delim && !out.empty()) {
          out.back().text += p.text;
        } else {
          out.push_back(p);
        }
        last_delim = d;
      }
      break;
    }
    case SplitBehavior::merged_with_previous: {
      bool previous_plain = false;
      for (auto& [p, d] : parts) {
        if (d && previous_plain && !out.empty()) {
          out.back().text += p.text;
          previous_plain = false;
        } else {
          out.push_back(p);
          previous_plain = !d;
        }
      }
      break;
    }
    case SplitBehavior::merged_with_next: {
      bool previous_delim = false;
      for (auto& [p, d] : parts) {
        if (!d && previous_delim && !out.empty()) {
          out.back().text += p.text;
          previous_delim = false;
        } else {
          out.push_back(p);
          previous_delim = d;
        }
      }
      break;
    }
  }
  return out;
}

// Byte spans of each code point for which `pred` holds, each its own span.
template <typename Pred>
std::vector<std::pair<std::size_t, std::size_t>> char_spans(const std::string& s, Pred pred) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = text::code_point_at(s, i, cp);
    if (pred(cp)) spans.emplace_back(i, i + len);
    i += len;
  }
  return spans;
}

// Byte-level alphabet: every byte maps to a printable code point.
const std::vector<char32_t>& byte_to_char() {
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(256, 0);
    std::vector<bool> direct(256, false);
    for (int b = '!'; b <= '~'; ++b) direct[static_cast<std::size_t>(b)] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[static_cast<std::size_t>(b)] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[static_cast<std::size_t>(b)] = true;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b)
      t[static_cast<std::size_t>(b)] = direct[static_cast<std::size_t>(b)] ? static_cast<char32_t>(b) : next++;
    return t;
  }();
  return table;
}

std::string byte_level_map(const std::string& s) {
  std::u32string out;
  for (unsigned char b : s) out += byte_to_char()[b];
  return to_utf8(out);
}

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual Pieces apply(const Pieces& pieces) const = 0;
};

struct SplitPreTokenizer : PreTokenizer {
  // Cuts one piece; `at_start` tells whether it begins the text. A part begins the text when
  // it begins the piece and the piece begins the text.
  std::function<Pieces(const std::string&, bool)> fn;
  Pieces apply(const Pieces& pieces) const override {
    Pieces out;
    for (const Segment& piece : pieces) {
      for (auto& p : fn(piece.text, piece.at_start)) {
        if (p.text.empty()) continue;
        p.at_start = p.at_start && piece.at_start;
        out.push_back(std::move(p));
      }
    }
    return out;
  }
};

struct SequencePreTokenizer : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  Pieces apply(const Pieces& pieces) const override {
    Pieces current = pieces;
    for (const auto& part : parts) current = part->apply(current);
    return current;
  }
};

const char* kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& node, const std::string& origin) {
  if (node.is_null()) return nullptr;
  std::string type = get_string(node, "type");
  if (type == "Sequence") {
    auto seq = std::make_unique<SequencePreTokenizer>();
    for (const auto& part : node.at("pretokenizers"))
      if (auto p = make_pre_tokenizer(part, origin)) seq->parts.push_back(std::move(p));
    return seq;
  }
  auto split = std::make_unique<SplitPreTokenizer>();
  if (type == "BertPreTokenizer") {
    split->fn = [](const std::string& s, bool) {
      Pieces words = split_spans(s, char_spans(s, is_rust_whitespace), SplitBehavior::removed);
      Pieces out;
      for (const auto& w : words) {
        for (auto& p : split_spans(w.text, char_spans(w.text, is_punctuation), SplitBehavior::isolated)) {
          p.at_start = p.at_start && w.at_start;
          out.push_back(std::move(p));
        }
      }
      return out;
    };
  } else if (type == "WhitespaceSplit") {
    split->fn = [](const std::string& s, bool) {
      return split_spans(s, char_spans(s, is_rust_whitespace), SplitBehavior::removed);
    };
  } else if (type == "Whitespace") {
    auto re = std::make_shared<Regex>(R"(\w+|[^\w\s]+)");
    split->fn = [re](const std::string& s, bool) {
      Pieces out;
      for (const auto& m : re->find_all(s)) out.push_back({std::string(m.group()), m.start() == 0});
      return out;
    };
  } else if (type == "Punctuation") {
    auto behavior = parse_behavior(get_string(node, "behavior", "Isolated"), origin);
    split->fn = [behavior](const std::string& s, bool) {
      return split_spans(s, char_spans(s, is_punctuation), behavior);
    };
  } else if (type == "Digits") {
    bool individual = get_bool(node, "individual_digits", false);
    split->fn = [individual](const std::string& s, bool) {
      auto spans = char_spans(s, is_numeric);
      return split_spans(s, spans, individual ? SplitBehavior::isolated : SplitBehavior::contiguous);
    };
  } else if (type == "Split") {
    auto re = std::make_shared<Regex>(pattern_regex(node.at("pattern"), origin));
    auto behavior = parse_behavior(get_string(node, "behavior", "Isolated"), origin);
    bool invert = get_bool(node, "invert", false);
    split->fn = [re, behavior, invert](const std::string& s, bool) {
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      for (const auto& m : re->find_all(s))
        if (m.end() > m.start()) spans.emplace_back(m.start(), m.end());
      if (invert) {
        std::vector<std::pair<std::size_t, std::size_t>> inverted;
        std::size_t pos = 0;
        for (auto [b, e] : spans) {
          if (b > pos) inverted.emplace_back(pos, b);
          pos = e;
        }
        if (pos < s.size()) inverted.emplace_back(pos, s.size());
        spans = std::move(inverted);
      }
      return split_spans(s, spans, behavior);
    };
  } else if (type == "Metaspace") {
    std::string replacement = get_string(node, "replacement", "\xE2\x96\x81");
    std::string scheme = get_string(node, "prepend_scheme", "");
    if (scheme.empty()) scheme = get_bool(node, "add_prefix_space", true) ? "always" : "never";
    bool do_split = get_bool(node, "split", true);
    split->fn = [replacement, scheme, do_split](const std::string& s, bool first) {
      std::string replaced;
      for (char ch : s) {
        if (ch == ' ') {
          replaced += replacement;
        } else {
          replaced += ch;
        }
      }
      bool prepend = scheme == "always" || (scheme == "first" && first);
      if (prepend && replaced.compare(0, replacement.size(), replacement) != 0) replaced = replacement + replaced;
      if (!do_split) return Pieces{{replaced, true}};
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      for (std::size_t pos = replaced.find(replacement); pos != std::string::npos;
           pos = replaced.find(replacement, pos + replacement.size()))
        spans.emplace_back(pos, pos + replacement.size());
      return split_spans(replaced, spans, SplitBehavior::merged_with_next);
    };
  } else if (type == "ByteLevel") {
    bool prefix = get_bool(node, "add_prefix_space", true);
    bool use_regex = get_bool(node, "use_regex", true);
    auto re = std::make_shared<Regex>(kGpt2Pattern);
    split->fn = [prefix, use_regex, re](const std::string& s, bool) {
      std::string text = s;
      if (prefix && !text.empty() && text[0] != ' ') text = " " + text;
      Pieces out;
      if (use_regex) {
        for (const auto& m : re->find_all(text))
          out.push_back({byte_level_map(std::string(m.group())), m.start() == 0});
      } else {
        out.push_back({byte_level_map(text), true});
      }
      return out;
    };
  } else {
    unsupported(origin, "pre-tokenizer", node);
  }
  return split;
}

// ---------------------------------------------------------------------------------------------
// Models

struct Vocab {
  std::unordered_map<std::string, std::int64_t> ids;
  std::vector<std::string> tokens;  // by id, "" where unused
  void add(const std::string& token, std::int64_t id) {
    ids[token] = id;
    if (static_cast<std::size_t>(id) >= tokens.size()) tokens.resize(static_cast<std::size_t>(id) + 1);
    tokens[static_cast<std::size_t>(id)] = token;
  }
  std::optional<std::int64_t> find(const std::string& token) const {
    auto it = ids.find(token);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
};

struct Model {
  virtual ~Model() = default;
  Vocab vocab;
  virtual void tokenize(const std::string& word, std::vector<std::int64_t>& ids,
                        std::vector<std::string>& tokens) const = 0;
};

struct WordPieceModel : Model {
  std::string unk = "[UNK]";
  std::string prefix = "##";
  std::size_t max_chars = 100;
  void tokenize(const std::string& word, std::vector<std::int64_t>& ids,
                std::vector<std::string>& tokens) const override {
    // Byte offset of every character start, plus the end.
    std::vector<std::size_t> bounds;
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) bounds.push_back(i);
    bounds.push_back(word.size());
    const std::size_t chars = bounds.size() - 1;
    auto push_unk = [&] {
      auto id = vocab.find(unk);
      if (!id) throw ValueError("WordPiece: unknown token " + unk + " missing from the vocabulary");
      ids.push_back(*id);
      tokens.push_back(unk);
    };
    if (chars > max_chars) return push_unk();
    const std::size_t first_id = ids.size();
    std::size_t start = 0;
    std::string piece;
    while (start < chars) {
      std::size_t end = chars;
      std::optional<std::int64_t> found;
      while (start < end) {
        piece.assign(start > 0 ? prefix : std::string());
        piece.append(word, bounds[start], bounds[end] - bounds[start]);
        found = vocab.find(piece);
        if (found) break;
        --end;
      }
      if (!found) {
        ids.resize(first_id);
        tokens.resize(first_id);
        return push_unk();
      }
      ids.push_back(*found);
      tokens.push_back(piece);
      start = end;
    }
  }
};

struct BpeModel : Model {
  // Merge rank by "left\0right".
  std::unordered_map<std::string, std::size_t> ranks;
  static std::string pair_key(const std::string& left, const std::string& right) {
    std::string key;
    key.reserve(left.size() + right.size() + 1);
    key += left;
    key += '\0';
    key += right;
    return key;
  }
  std::optional<std::string> unk;
  std::string prefix, suffix;
  bool ignore_merges = false;
  bool byte_fallback = false;

  void tokenize(const std::string& word, std::vector<std::int64_t>& ids,
                std::vector<std::string>& tokens) const override {
    if (ignore_merges) {
      if (auto id = vocab.find(word)) {
        ids.push_back(*id);
        tokens.push_back(word);
        return;
      }
    }
    auto cps = to_u32(word);
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      std::string s = to_utf8(std::u32string_view(cps).substr(i, 1));
      if (i > 0 && !prefix.empty()) s = prefix + s;
      if (i + 1 == cps.size() && !suffix.empty()) s += suffix;
      symbols.push_back(std::move(s));
    }
    while (symbols.size() > 1) {
      std::size_t best_rank = std::numeric_limits<std::size_t>::max();
      std::size_t best_at = 0;
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto it = ranks.find(pair_key(symbols[i], symbols[i + 1]));
        if (it != ranks.end() && it->second < best_rank) {
          best_rank = it->second;
          best_at = i;
        }
      }
      if (best_rank == std::numeric_limits<std::size_t>::max()) break;
      const std::string left = symbols[best_at], right = symbols[best_at + 1];
      std::string merged =
          left +
          (prefix.empty() ? right : right.substr(right.compare(0, prefix.size(), prefix) == 0 ? prefix.size() : 0));
      std::vector<std::string> next;
      for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
          next.push_back(merged);
          ++i;
        } else {
          next.push_back(symbols[i]);
        }
      }
      symbols = std::move(next);
    }
    for (const auto& s : symbols) {
      if (auto id = vocab.find(s)) {
        ids.push_back(*id);
        tokens.push_back(s);
      } else if (byte_fallback) {
        for (unsigned char b : s) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "<0x%02X>", b);
          if (auto bid = vocab.find(buf)) {
            ids.push_back(*bid);
            tokens.push_back(buf);
          }
        }
      } else if (unk) {
        if (auto uid = vocab.find(*unk)) {
          // Consecutive unknown symbols are not fused: each is one unknown token.
          ids.push_back(*uid);
          tokens.push_back(*unk);
        }
      }
    }
  }
};

struct UnigramModel : Model {
  std::vector<double> scores;
  std::optional<std::int64_t> unk_id;
  double min_score = 0.0;
  std::size_t max_piece_bytes = 0;
  bool byte_fallback = false;

  void tokenize(const std::string& word, std::vector<std::int64_t>& ids,
                std::vector<std::string>& tokens) const override {
    constexpr double kUnknownPenalty = 10.0;
    const double unk_score = min_score - kUnknownPenalty;
    struct Node {
      std::optional<std::size_t> starts_at;
      std::int64_t id = -1;
      double score = 0.0;
    };
    const std::size_t n = word.size();
    std::vector<Node> best(n + 1);
    best[0].starts_at = 0;
    std::size_t pos = 0;
    while (pos < n) {
      if (!best[pos].starts_at) {
        ++pos;
        continue;
      }
      utf8proc_int32_t cp = 0;
      auto step = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(word.data() + pos),
                                   static_cast<utf8proc_ssize_t>(n - pos), &cp);
      std::size_t char_len = step > 0 ? static_cast<std::size_t>(step) : 1;
      bool has_single = false;
      const double here = best[pos].score;
      for (std::size_t len = 1; len <= std::min(max_piece_bytes, n - pos); ++len) {
        auto id = vocab.find(word.substr(pos, len));
        if (!id) continue;
        double candidate = here + scores[static_cast<std::size_t>(*id)];
        Node& target = best[pos + len];
        if (!target.starts_at || candidate > target.score) {
          target.starts_at = pos;
          target.id = *id;
          target.score = candidate;
        }
        if (len == char_len) has_single = true;
      }
      if (!has_single) {
        Node& target = best[pos + char_len];
        double candidate = here + unk_score;
        if (!target.starts_at || candidate > target.score) {
          target.starts_at = pos;
          target.id = unk_id.value_or(-1);
          target.score = candidate;
        }
      }
      pos += char_len;
    }
    std::vector<std::pair<std::string, std::int64_t>> pieces;
    std::size_t end = n;
    while (end > 0) {
      const Node& node = best[end];
      std::size_t start = node.starts_at.value_or(0);
      pieces.emplace_back(word.substr(start, end - start), node.id);
      end = start;
    }
    std::reverse(pieces.begin(), pieces.end());
    // Consecutive unknown pieces become one unknown token.
    std::vector<std::pair<std::string, std::int64_t>> fused;
    for (auto& p : pieces) {
      bool unknown = unk_id && p.second == *unk_id;
      if (unknown && !fused.empty() && unk_id && fused.back().second == *unk_id) {
        fused.back().first += p.first;
      } else {
        fused.push_back(std::move(p));
      }
    }
    for (auto& [text, id] : fused) {
      if (id < 0 || (unk_id && id == *unk_id)) {
        if (byte_fallback) {
          bool all = true;
          std::vector<std::int64_t> bytes;
          for (unsigned char b : text) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "<0x%02X>", b);
            auto bid = vocab.find(buf);
            if (!bid) {
              all = false;
              break;
            }
            bytes.push_back(*bid);
          }
          if (all) {
            for (auto b : bytes) {
              ids.push_back(b);
              tokens.push_back(vocab.tokens[static_cast<std::size_t>(b)]);
            }
            continue;
          }
        }
        if (!unk_id) throw ValueError("Unigram: text holds a character outside the vocabulary and no unknown token");
        ids.push_back(*unk_id);
        tokens.push_back(text);
      } else {
        ids.push_back(id);
        tokens.push_back(text);
      }
    }
  }
};

std::unique_ptr<Model> make_model(const Json& node, const std::string& origin) {
  std::string type = get_string(node, "type");
  if (type.empty()) {
    // Older files leave the type out; tell the models apart by their members.
    if (node.contains("merges")) {
      type = "BPE";
    } else if (node.contains("vocab") && node["vocab"].is_array()) {
      type = "Unigram";
    } else {
      type = "WordPiece";
    }
  }
  if (type == "WordPiece") {
    auto m = std::make_unique<WordPieceModel>();
    for (auto it = node.at("vocab").begin(); it != node.at("vocab").end(); ++it)
      m->vocab.add(it.key(), it.value().get<std::int64_t>());
    m->unk = get_string(node, "unk_token", "[UNK]");
    m->prefix = get_string(node, "continuing_subword_prefix", "##");
    if (node.contains("max_input_chars_per_word") && node["max_input_chars_per_word"].is_number_integer())
      m->max_chars = node["max_input_chars_per_word"].get<std::size_t>();
    return m;
  }
  if (type == "BPE") {
    auto m = std::make_unique<BpeModel>();
    for (auto it = node.at("vocab").begin(); it != node.at("vocab").end(); ++it)
      m->vocab.add(it.key(), it.value().get<std::int64_t>());
    std::size_t rank = 0;
    for (const auto& merge : node.at("merges")) {
      std::pair<std::string, std::string> pair;
      if (merge.is_string()) {
        std::string s = merge.get<std::string>();
        auto space = s.find(' ');
        if (space == std::string::npos) throw ValueError(origin + ": malformed merge " + s);
        pair = {s.substr(0, space), s.substr(space + 1)};
      } else if (merge.is_array() && merge.size() == 2) {
        pair = {merge.at(0).get<std::string>(), merge.at(1).get<std::string>()};
      } else {
        throw ValueError(origin + ": malformed merge " + json::dump(merge));
      }
      m->ranks.emplace(BpeModel::pair_key(pair.first, pair.second), rank++);
    }
    if (node.contains("unk_token") && node["unk_token"].is_string()) m->unk = node["unk_token"].get<std::string>();
    m->prefix = get_string(node, "continuing_subword_prefix");
    m->suffix = get_string(node, "end_of_word_suffix");
    m->ignore_merges = get_bool(node, "ignore_merges", false);
    m->byte_fallback = get_bool(node, "byte_fallback", false);
    return m;
  }
  if (type == "Unigram") {
    auto m = std::make_unique<UnigramModel>();
    std::int64_t id = 0;
    m->min_score = std::numeric_limits<double>::max();
    for (const auto& entry : node.at("vocab")) {
      std::string piece = entry.at(0).get<std::string>();
      double score = entry.at(1).get<double>();
      m->vocab.add(piece, id++);
      m->scores.push_back(score);
      m->min_score = std::min(m->min_score, score);
      m->max_piece_bytes = std::max(m->max_piece_bytes, piece.size());
    }
    if (m->scores.empty()) m->min_score = 0.0;
    if (node.contains("unk_id") && node["unk_id"].is_number_integer()) m->unk_id = node["unk_id"].get<std::int64_t>();
    m->byte_fallback = get_bool(node, "byte_fallback", false);
    return m;
  }
  unsupported(origin, "model", node);
}

// ---------------------------------------------------------------------------------------------
// Post-processors

struct Piece {
  bool special = false;
  char sequence = 'A';  // for a sequence slot
  std::vector<std::int64_t> ids;
  std::vector<std::string> tokens;
  std::int64_t type_id = 0;
};

struct PostProcessor {
  // One template for single texts and one for pairs.
  std::vector<Piece> single, pair;
  bool active = false;
  std::size_t added(bool is_pair) const {
    std::size_t n = 0;
    for (const auto& p : is_pair ? pair : single)
      if (p.special) n += p.ids.size();
    return n;
  }
};

Piece special_piece(const std::string& token, std::int64_t id, std::int64_t type_id) {
  Piece p;
  p.special = true;
  p.ids = {id};
  p.tokens = {token};
  p.type_id = type_id;
  return p;
}

Piece sequence_piece(char which, std::int64_t type_id) {
  Piece p;
  p.sequence = which;
  p.type_id = type_id;
  return p;
}

void configure_post(PostProcessor& post, const Json& node, const std::string& origin) {
  if (node.is_null()) return;
  std::string type = get_string(node, "type");
  auto token_of = [&](const char* key) -> std::pair<std::string, std::int64_t> {
    const Json& t = node.at(key);
    return {t.at(0).get<std::string>(), t.at(1).get<std::int64_t>()};
  };
  if (type == "Sequence") {
    for (const auto& part : node.at("processors")) configure_post(post, part, origin);
    return;
  }
  if (type == "ByteLevel") return;
  if (type == "BertProcessing") {
    auto [sep, sep_id] = token_of("sep");
    auto [cls, cls_id] = token_of("cls");
    post.single = {special_piece(cls, cls_id, 0), sequence_piece('A', 0), special_piece(sep, sep_id, 0)};
    post.pair = {special_piece(cls, cls_id, 0), sequence_piece('A', 0), special_piece(sep, sep_id, 0),
                 sequence_piece('B', 1), special_piece(sep, sep_id, 1)};
    post.active = true;
    return;
  }
  if (type == "RobertaProcessing") {
    auto [sep, sep_id] = token_of("sep");
    auto [cls, cls_id] = token_of("cls");
    post.single = {special_piece(cls, cls_id, 0), sequence_piece('A', 0), special_piece(sep, sep_id, 0)};
    post.pair = {special_piece(cls, cls_id, 0), sequence_piece('A', 0), special_piece(sep, sep_id, 0),
                 special_piece(sep, sep_id, 0), sequence_piece('B', 0), special_piece(sep, sep_id, 0)};
    post.active = true;
    return;
  }
  if (type == "TemplateProcessing") {
    auto parse = [&](const Json& tpl) {
      std::vector<Piece> pieces;
      for (const auto& item : tpl) {
        if (item.contains("SpecialToken")) {
          const Json& st = item.at("SpecialToken");
          std::string name = st.at("id").get<std::string>();
          const Json& def = node.at("special_tokens").at(name);
          Piece p;
          p.special = true;
          for (const auto& id : def.at("ids")) p.ids.push_back(id.get<std::int64_t>());
          for (const auto& tok : def.at("tokens")) p.tokens.push_back(tok.get<std::string>());
          p.type_id = st.value("type_id", 0);
          pieces.push_back(std::move(p));
        } else if (item.contains("Sequence")) {
          const Json& sq = item.at("Sequence");
          pieces.push_back(sequence_piece(sq.at("id").get<std::string>() == "B" ? 'B' : 'A', sq.value("type_id", 0)));
        } else {
          throw ValueError(origin + ": malformed template item " + json::dump(item));
        }
      }
      return pieces;
    };
    post.single = parse(node.at("single"));
    post.pair = parse(node.at("pair"));
    post.active = true;
    return;
  }
  unsupported(origin, "post-processor", node);
}

struct AddedToken {
  std::string content;
  std::int64_t id;
  bool lstrip = false, rstrip = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  PostProcessor post;
  std::vector<AddedToken> added;  // longest first
  std::unordered_map<std::string, std::int64_t> added_ids;
  std::optional<std::int64_t> padding_id;

  struct Raw {
    std::vector<std::int64_t> ids;
    std::vector<std::string> tokens;
  };

  void tokenize_plain(const std::string& text, bool first, Raw& out) const {
    std::string normalized = normalizer ? normalizer->apply(text) : text;
    const Pieces whole{{normalized, first}};
    Pieces words = pre_tokenizer ? pre_tokenizer->apply(whole) : whole;
    for (const auto& w : words)
      if (!w.text.empty()) model->tokenize(w.text, out.ids, out.tokens);
  }

  Raw tokenize(std::string_view input) const {
    // Invalid bytes are read as U+FFFD, like any decoder of text would.
    std::string text = text::is_valid_utf8(input) ? std::string(input) : to_utf8(to_u32(input));
    Raw out;
    std::size_t pos = 0;
    std::size_t plain_from = 0;
    bool first = true;
    auto flush_plain = [&](std::size_t end) {
      if (end > plain_from) {
        tokenize_plain(text.substr(plain_from, end - plain_from), first, out);
        first = false;
      }
    };
    while (pos < text.size()) {
      const AddedToken* match = nullptr;
      for (const auto& a : added) {
        if (!a.content.empty() && text.compare(pos, a.content.size(), a.content) == 0) {
          match = &a;
          break;
        }
      }
      if (!match) {
        ++pos;
        continue;
      }
      std::size_t before_end = pos;
      if (match->lstrip)
        while (before_end > plain_from && text[before_end - 1] == ' ') --before_end;
      flush_plain(before_end);
      out.ids.push_back(match->id);
      out.tokens.push_back(match->content);
      first = false;
      pos += match->content.size();
      if (match->rstrip)
        while (pos < text.size() && text[pos] == ' ') ++pos;
      plain_from = pos;
    }
    flush_plain(text.size());
    return out;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  return from_json(fs::read_utf8(path), path.string());
}

Tokenizer Tokenizer::from_json(std::string_view json_text, const std::string& origin) {
  Json root;
  try {
    root = json::parse(json_text);
  } catch (const ValueError& e) {
    throw ValueError(origin + ": not valid JSON: " + e.what());
  }
  if (!root.is_object() || !root.contains("model")) throw ValueError(origin + ": no tokenizer model");
  auto impl = std::make_unique<Impl>();
  try {
    impl->normalizer = make_normalizer(root.value("normalizer", Json()), origin);
    impl->pre_tokenizer = make_pre_tokenizer(root.value("pre_tokenizer", Json()), origin);
    impl->model = make_model(root["model"], origin);
    configure_post(impl->post, root.value("post_processor", Json()), origin);
    if (root.contains("added_tokens") && root["added_tokens"].is_array()) {
      for (const auto& a : root["added_tokens"]) {
        AddedToken t{a.at("content").get<std::string>(), a.at("id").get<std::int64_t>(), get_bool(a, "lstrip", false),
                     get_bool(a, "rstrip", false)};
        impl->added_ids[t.content] = t.id;
        impl->added.push_back(std::move(t));
      }
      std::stable_sort(impl->added.begin(), impl->added.end(),
                       [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
    }
    const Json padding = root.value("padding", Json());
    if (padding.is_object() && padding.contains("pad_id") && padding["pad_id"].is_number_integer())
      impl->padding_id = padding["pad_id"].get<std::int64_t>();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw ValueError(origin + ": malformed tokenizer: " + e.what());
  }
  return Tokenizer(std::move(impl));
}

Encoding Tokenizer::encode(std::string_view text, std::optional<std::string_view> pair, bool add_special_tokens,
                           std::optional<std::size_t> max_length, PairTruncation truncation) const {
  Impl::Raw a = impl_->tokenize(text);
  std::optional<Impl::Raw> b;
  if (pair) b = impl_->tokenize(*pair);
  const bool specials = add_special_tokens && impl_->post.active;
  if (max_length) {
    std::size_t extra = specials ? impl_->post.added(b.has_value()) : 0;
    std::size_t budget = *max_length > extra ? *max_length - extra : 0;
    if (!b) {
      if (a.ids.size() > budget) {
        a.ids.resize(budget);
        a.tokens.resize(budget);
      }
    } else if (truncation == PairTruncation::second_only && a.ids.size() + b->ids.size() > budget &&
               a.ids.size() < budget) {
      b->ids.resize(budget - a.ids.size());
      b->tokens.resize(b->ids.size());
    } else if (a.ids.size() + b->ids.size() > budget) {
      // The longer text gives up tokens first, down to an even share.
      std::size_t na = a.ids.size(), nb = b->ids.size();
      std::size_t shorter = std::min(na, nb);
      std::size_t keep_shorter = std::min(shorter, budget / 2);
      std::size_t keep_longer = budget - keep_shorter;
      if (na > nb) {
        na = keep_longer;
        nb = keep_shorter;
      } else {
        na = keep_shorter;
        nb = keep_longer;
      }
      a.ids.resize(std::min(na, a.ids.size()));
      a.tokens.resize(a.ids.size());
      b->ids.resize(std::min(nb, b->ids.size()));
      b->tokens.resize(b->ids.size());
    }
  }
  Encoding out;
  if (!specials) {
    out.ids = a.ids;
    out.tokens = a.tokens;
    out.type_ids.assign(a.ids.size(), 0);
    if (b) {
      out.ids.insert(out.ids.end(), b->ids.begin(), b->ids.end());
      out.tokens.insert(out.tokens.end(), b->tokens.begin(), b->tokens.end());
      out.type_ids.insert(out.type_ids.end(), b->ids.size(), 1);
    }
    return out;
  }
  for (const Piece& piece : b ? impl_->post.pair : impl_->post.single) {
    if (piece.special) {
      out.ids.insert(out.ids.end(), piece.ids.begin(), piece.ids.end());
      out.tokens.insert(out.tokens.end(), piece.tokens.begin(), piece.tokens.end());
      out.type_ids.insert(out.type_ids.end(), piece.ids.size(), piece.type_id);
    } else {
      const Impl::Raw& source = piece.sequence == 'B' ? *b : a;
      out.ids.insert(out.ids.end(), source.ids.begin(), source.ids.end());
      out.tokens.insert(out.tokens.end(), source.tokens.begin(), source.tokens.end());
      out.type_ids.insert(out.type_ids.end(), source.ids.size(), piece.type_id);
    }
  }
  return out;
}

EncodedBatch Tokenizer::encode_batch(const std::vector<std::string>& texts, const std::vector<std::string>& pairs,
                                     std::size_t max_length, PairTruncation truncation, std::size_t threads) const {
  if (!pairs.empty() && pairs.size() != texts.size())
    throw ValueError("encode_batch: " + std::to_string(texts.size()) + " texts but " + std::to_string(pairs.size()) +
                     " pair texts");
  std::vector<Encoding> rows(texts.size());
  // Encodes rows [from, to), stopping at the first that fails; the tokenizer is read-only, so
  // slices of the batch can be encoded at once.
  auto encode_rows = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      rows[i] = pairs.empty() ? encode(texts[i], std::nullopt, true, max_length)
                              : encode(texts[i], std::string_view(pairs[i]), true, max_length, truncation);
    }
  };
  const std::size_t workers = std::max<std::size_t>(1, std::min(threads, texts.size()));
  if (workers == 1) {
    encode_rows(0, texts.size());
  } else {
    // One contiguous slice per worker; this thread takes the first. The first slice that failed
    // holds the first text that fails.
    std::vector<std::exception_ptr> failures(workers);
    auto slice = [&](std::size_t w) {
      try {
        encode_rows(texts.size() * w / workers, texts.size() * (w + 1) / workers);
      } catch (...) {
        failures[w] = std::current_exception();
      }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(workers - 1);
    try {
      for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(slice, w);
    } catch (const std::system_error&) {
      // No thread to be had: the slices left run here.
    }
    slice(0);
    for (std::size_t w = helpers.size() + 1; w < workers; ++w) slice(w);
    for (auto& helper : helpers) helper.join();
    for (const auto& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.ids.size());
  EncodedBatch batch;
  batch.rows = rows.size();
  batch.width = width;
  const std::int64_t pad = pad_id();
  batch.input_ids.assign(batch.rows * width, pad);
  batch.attention_mask.assign(batch.rows * width, 0);
  batch.token_type_ids.assign(batch.rows * width, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].ids.size(); ++c) {
      batch.input_ids[r * width + c] = rows[r].ids[c];
      batch.attention_mask[r * width + c] = 1;
      batch.token_type_ids[r * width + c] = rows[r].type_ids[c];
    }
  }
  return batch;
}

std::int64_t Tokenizer::pad_id() const {
  if (impl_->padding_id) return *impl_->padding_id;
  for (const char* name : {"[PAD]", "<pad>"}) {
    if (auto id = token_to_id(name)) return *id;
  }
  return 0;
}

std::size_t Tokenizer::vocab_size() const {
  std::size_t n = impl_->model->vocab.ids.size();
  for (const auto& [token, id] : impl_->added_ids)
    if (!impl_->model->vocab.find(token)) ++n;
  return n;
}

std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  auto it = impl_->added_ids.find(std::string(token));
  if (it != impl_->added_ids.end()) return it->second;
  return impl_->model->vocab.find(std::string(token));
}

}  // namespace kesto::embedders
