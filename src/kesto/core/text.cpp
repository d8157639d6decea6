#include "kesto/core/text.hpp"

#include <utf8proc.h>

#include "kesto/core/errors.hpp"

namespace kesto::text {

namespace {

// Decodes one code point at `pos`; returns the number of bytes used (at least 1) and sets
// `out`, or returns 1 with out = -1 for an invalid byte.
std::size_t decode_one(std::string_view s, std::size_t pos, utf8proc_int32_t& out) {
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &out);
  if (len <= 0) {
    out = -1;
    return 1;
  }
  return static_cast<std::size_t>(len);
}

template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    std::size_t len = decode_one(s, pos, cp);
    f(cp, pos, len);
    pos += len;
  }
}

}  // namespace

std::size_t code_point_at(std::string_view utf8, std::size_t pos, char32_t& code_point) {
  utf8proc_int32_t cp;
  const std::size_t len = decode_one(utf8, pos, cp);
  code_point = cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
  return len;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point >= 0xDC80 && code_point <= 0xDCFF) {
    out.push_back(static_cast<char>(code_point - 0xDC00));  // an undecodable byte goes back as it came
    return;
  }
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](utf8proc_int32_t cp, std::size_t, std::size_t) {
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
  });
  return out;
}

std::u32string decode_escaped(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](utf8proc_int32_t cp, std::size_t pos, std::size_t) {
    out.push_back(cp < 0 ? static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(utf8[pos]))
                         : static_cast<char32_t>(cp));
  });
  return out;
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](utf8proc_int32_t cp, std::size_t pos, std::size_t len) {
    if (cp >= 0) out.append(bytes.substr(pos, len));
  });
  return out;
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  bool ok = true;
  for_each_code_point(bytes, [&](utf8proc_int32_t cp, std::size_t, std::size_t) {
    if (cp < 0) ok = false;
  });
  return ok;
}

void require_utf8(std::string_view bytes, std::string_view what) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // An ASCII byte is a code point of its own: the bulk of most texts needs no decoding.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    utf8proc_int32_t cp;
    std::size_t len = decode_one(bytes, pos, cp);
    if (cp < 0) {
      throw UnicodeDecodeError("'utf-8' codec can't decode byte in " + std::string(what) + " at position " +
                               std::to_string(pos) + ": invalid UTF-8");
    }
    pos += len;
  }
}

bool is_space(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->category == UTF8PROC_CATEGORY_ZS || p->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         p->bidi_class == UTF8PROC_BIDI_CLASS_B || p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

bool is_alpha(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool is_printable(char32_t c) {
  if (c == ' ') return true;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

namespace {
std::size_t first_non_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    std::size_t len = decode_one(s, pos, cp);
    if (cp < 0 || !is_space(static_cast<char32_t>(cp))) return pos;
    pos += len;
  }
  return s.size();
}

std::size_t end_of_last_non_space(std::string_view s) {
  std::size_t end = 0;
  for_each_code_point(s, [&](utf8proc_int32_t cp, std::size_t pos, std::size_t len) {
    if (cp < 0 || !is_space(static_cast<char32_t>(cp))) end = pos + len;
  });
  return end;
}
}  // namespace

std::string lstrip(std::string_view s) {
  return std::string(s.substr(first_non_space(s)));
}

std::string rstrip(std::string_view s) {
  return std::string(s.substr(0, end_of_last_non_space(s)));
}

std::string strip(std::string_view s) {
  std::size_t begin = first_non_space(s);
  std::size_t end = end_of_last_non_space(s);
  return begin >= end ? std::string() : std::string(s.substr(begin, end - begin));
}

bool is_blank(std::string_view s) {
  return first_non_space(s) == s.size();
}

namespace {
template <typename Map>
std::string map_case(std::string_view s, Map&& map) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](utf8proc_int32_t cp, std::size_t pos, std::size_t len) {
    if (cp < 0) {
      out.append(s.substr(pos, len));
    } else {
      map(out, cp);
    }
  });
  return out;
}
}  // namespace

std::string lower(std::string_view s) {
  return map_case(s, [](std::string& out, utf8proc_int32_t cp) {
    if (cp == 0x130) {  // capital I with dot above lowers to "i" and a combining dot
      out += "i\xCC\x87";
      return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
  });
}

std::string upper(std::string_view s) {
  return map_case(
      s, [](std::string& out, utf8proc_int32_t cp) { append_utf8(out, static_cast<char32_t>(utf8proc_toupper(cp))); });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {
bool is_line_break(utf8proc_int32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> parts;
  std::u32string current;
  for (char32_t c : decode(s)) {
    if (is_space(c)) {
      if (!current.empty()) parts.push_back(encode(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(encode(current));
  return parts;
}

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t line_start = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    std::size_t len = decode_one(s, pos, cp);
    if (is_line_break(cp)) {
      lines.emplace_back(s.substr(line_start, pos - line_start));
      if (cp == 0x0D && pos + 1 < s.size() && s[pos + 1] == '\n') ++len;
      line_start = pos + len;
    }
    pos += len;
  }
  if (line_start < s.size()) lines.emplace_back(s.substr(line_start));
  return lines;
}

bool has_line_break(std::string_view s) {
  bool found = false;
  for_each_code_point(s, [&](utf8proc_int32_t cp, std::size_t, std::size_t) {
    if (is_line_break(cp)) found = true;
  });
  return found;
}

std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for_each_code_point(s, [&](utf8proc_int32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

std::string ljust(std::string_view s, std::size_t width) {
  const std::size_t n = length(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string rjust(std::string_view s, std::size_t width) {
  const std::size_t n = length(s);
  return n >= width ? std::string(s) : std::string(width - n, ' ') + std::string(s);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace kesto::text
