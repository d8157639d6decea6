#pragma once

// Unicode-aware helpers over UTF-8 text. "White space" is meant in the Unicode sense: general
// category Zs and bidirectional classes WS, B and S (tab, line feed, vertical tab, form feed,
// carriage return, the separators 0x1C to 0x1F, no-break space, ...). All functions are pure
// and thread safe. Invalid UTF-8 input is handled byte by byte (each bad byte counts as one
// character) unless a function says otherwise.

#include <string>
#include <string_view>
#include <vector>

namespace kesto::text {

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD.
std::u32string decode(std::string_view utf8);
// Decodes like decode, but a byte that is not part of valid UTF-8 becomes U+DC80..U+DCFF (the
// byte plus 0xDC00), the way command-line arguments are read, so no byte is lost: encode and
// append_utf8 turn those back into the original bytes, and quote shows them as \udcXX.
std::u32string decode_escaped(std::string_view utf8);
// The code point that starts at byte `pos` of `utf8` (pos < size), and the number of bytes it
// takes, at least 1: an invalid byte reads as U+FFFD and takes one byte.
std::size_t code_point_at(std::string_view utf8, std::size_t pos, char32_t& code_point);
// The bytes with every byte that is not part of valid UTF-8 dropped (a decoder that ignores
// errors); valid sequences are kept as they are.
std::string drop_invalid_utf8(std::string_view bytes);
std::string encode(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);

// Whether the bytes are valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// Throws UnicodeDecodeError naming `what` when the bytes are not valid UTF-8.
void require_utf8(std::string_view bytes, std::string_view what);

bool is_space(char32_t c);
// Letters: general categories Lu, Ll, Lt, Lm, Lo.
bool is_alpha(char32_t c);
// Printable as a quoted text shows it: not a control, format, surrogate, private-use,
// unassigned or separator character, the plain space excepted.
bool is_printable(char32_t c);

std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Whether the text is empty or holds white space only.
bool is_blank(std::string_view s);

// Lower-case and upper-case mapping of every code point.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// ASCII-only case mapping, for variable names and identifiers.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Splits at every line break (line feed, carriage return, the pair CR LF, vertical tab,
// form feed, 0x1C, 0x1D, 0x1E, U+0085, U+2028, U+2029). Breaks are dropped; a break at the very
// end makes no further empty line; the empty text gives no lines.
std::vector<std::string> splitlines(std::string_view s);
// Splits at runs of white space (is_space); no empty parts, so blank text gives none.
std::vector<std::string> split_whitespace(std::string_view s);
// Whether the text holds any of the line breaks above.
bool has_line_break(std::string_view s);

// Turns every CR LF pair and every lone CR into LF.
std::string normalize_newlines(std::string_view s);

// Length in code points.
std::size_t length(std::string_view s);

// The text followed (ljust) or preceded (rjust) by blanks up to `width` code points, so that
// non-ASCII names line up in printed columns like ASCII ones; a longer text is kept whole.
std::string ljust(std::string_view s, std::size_t width);
std::string rjust(std::string_view s, std::size_t width);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace kesto::text
