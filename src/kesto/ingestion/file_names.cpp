#include "kesto/ingestion/file_names.hpp"

#include "kesto/core/text.hpp"

namespace kesto::ingestion {

std::string escape_name(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = text::code_point_at(bytes, pos, cp);
    // An invalid byte reads as U+FFFD of one byte; a real U+FFFD takes three.
    if (cp == U'\uFFFD' && len == 1) {
      const auto byte = static_cast<unsigned char>(bytes[pos]);
      out += "\\x";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    } else {
      out.append(bytes.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::string unescape_name(std::string_view text) {
  if (text.find("\\x") == std::string_view::npos) return std::string(text);
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only bytes from 0x80 up can be invalid UTF-8, so only they are ever written escaped.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && digit(text[i + 2]) >= 8 &&
        digit(text[i + 3]) >= 0) {
      bytes.push_back(static_cast<char>(digit(text[i + 2]) * 16 + digit(text[i + 3])));
      i += 3;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // A valid name that merely looks escaped names itself.
  if (text::is_valid_utf8(bytes) || escape_name(bytes) != text) return std::string(text);
  return bytes;
}

}  // namespace kesto::ingestion
