#include "kesto/core/cli_args.hpp"

#include "kesto/core/env.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <tuple>

// The layout and parsing rules follow CPython 3.11's Lib/argparse.py (HelpFormatter,
// ArgumentParser._parse_known_args and friends) and Lib/textwrap.py step by step, so the
// texts come out identical; where a step looks odd, it is because argparse does it so.

namespace kesto::args {

namespace {

// ---------------------------------------------------------------------------------------
// Text as Python sees it: sequences of code points. Command-line bytes that are not UTF-8
// become U+DC80..U+DCFF, as with Python's surrogateescape decoding of argv.

using text::append_utf8;
inline std::u32string decode(std::string_view s) {
  return text::decode_escaped(s);
}
using text::encode;
using text::is_printable;
using text::is_space;

// len() of the text in Python.
long length(std::string_view s) {
  return static_cast<long>(decode(s).size());
}

// The byte length of the code point starting at s[0] (s not empty).
std::size_t first_char_size(std::string_view s) {
  std::u32string one = decode(s.substr(0, std::min<std::size_t>(4, s.size())));
  std::string back;
  append_utf8(back, one.front());
  return back.size();
}

utf8proc_category_t category(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return UTF8PROC_CATEGORY_CS;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// \w and \d of Python's re on str patterns.
bool is_word(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  utf8proc_category_t cat = category(c);
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return category(c) == UTF8PROC_CATEGORY_ND;
}

// repr() of a str.
std::string repr(std::string_view text) {
  return kesto::quote(text);
}

std::string repr(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::string& s) const { return repr(std::string_view(s)); }
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + repr(std::string_view(list[i]));
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

// str() of a value.
std::string str(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return repr(v);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// str.strip() without arguments.
std::u32string strip(std::u32string s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string strip(std::string_view s) {
  return encode(strip(decode(s)));
}

}  // namespace

std::optional<std::int64_t> python_int(std::string_view text) {
  std::string s = strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  bool previous_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!previous_digit || i + 1 >= s.size()) return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
    previous_digit = true;
  }
  if (!previous_digit) return std::nullopt;
  if (negative) {
    return magnitude == 9223372036854775808ULL ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// shutil.get_terminal_size().columns: COLUMNS when a positive integer, else the terminal of
// standard output, else 80.
long terminal_columns() {
  long columns = 0;
  if (auto env = env_text("COLUMNS")) {
    if (auto v = python_int(*env)) columns = static_cast<long>(std::clamp<std::int64_t>(*v, -1, 1000000));
  }
  if (columns <= 0) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      columns = size.ws_col;
    } else {
      columns = 80;
    }
  }
  return columns;
}

// Python %-formatting of a help text with named fields: %(name)s, %(name)r and %%. A field
// that is not known is left as written.
std::string percent_format(const std::string& text, const std::map<std::string, Value>& params) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '(') {
      std::size_t close = text.find(')', i + 2);
      if (close != std::string::npos && close + 1 < text.size() && (text[close + 1] == 's' || text[close + 1] == 'r')) {
        auto it = params.find(text.substr(i + 2, close - i - 2));
        if (it != params.end()) {
          out += text[close + 1] == 's' ? str(it->second) : repr(it->second);
          i = close + 2;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// textwrap.wrap() with the default options (break_on_hyphens, break_long_words,
// drop_whitespace), on text whose whitespace argparse has already collapsed.

bool is_wrap_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r');
}
bool is_letter(char32_t c) {
  return is_word(c) && !is_digit(c);
}
bool is_word_punct(char32_t c) {
  return is_word(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' || c == U'.' || c == U',' || c == U'?';
}

// TextWrapper.wordsep_re split into chunks.
std::vector<std::u32string> split_chunks(const std::u32string& t) {
  std::vector<std::u32string> chunks;
  const std::size_t n = t.size();
  auto at = [&](std::size_t k) { return k < n ? t[k] : U'\0'; };
  auto dash_run_then_word = [&](std::size_t k) {  // (?=-{2,}\w) at k
    std::size_t j = k;
    while (j < n && t[j] == U'-') ++j;
    return j - k >= 2 && j < n && is_word(t[j]);
  };
  std::size_t i = 0;
  while (i < n) {
    std::size_t end = i;
    if (is_wrap_space(t[i])) {
      while (end < n && is_wrap_space(t[end])) ++end;
    } else if (i > 0 && is_word_punct(t[i - 1]) && t[i] == U'-' && dash_run_then_word(i)) {
      while (end < n && t[end] == U'-') ++end;  // an em-dash between words
    } else {
      for (std::size_t k = i + 1;; ++k) {
        // a hyphenated word breaks after its hyphen
        if (k < n && t[k] == U'-' &&
            ((k >= 2 && is_letter(t[k - 2]) && is_letter(t[k - 1])) ||
             (k >= 3 && is_letter(t[k - 3]) && t[k - 2] == U'-' && is_letter(t[k - 1]))) &&
            is_letter(at(k + 1)) && (is_letter(at(k + 2)) || (at(k + 2) == U'-' && is_letter(at(k + 3))))) {
          end = k + 1;
          break;
        }
        if (k == n || is_wrap_space(t[k])) {
          end = k;
          break;
        }
        if (is_word_punct(t[k - 1]) && dash_run_then_word(k)) {
          end = k;
          break;
        }
      }
    }
    chunks.push_back(t.substr(i, end - i));
    i = end;
  }
  return chunks;
}

bool blank(const std::u32string& s) {
  return strip(s).empty();
}

std::vector<std::u32string> wrap(const std::u32string& text, long width) {
  std::vector<std::u32string> chunks = split_chunks(text);
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::u32string> lines;
  auto len = [](const std::u32string& s) { return static_cast<long>(s.size()); };
  while (!chunks.empty()) {
    std::vector<std::u32string> line;
    long cur_len = 0;
    const long room = width;
    if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty() && cur_len + len(chunks.back()) <= room) {
      cur_len += len(chunks.back());
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    if (!chunks.empty() && len(chunks.back()) > room) {
      // _handle_long_word
      long space_left = room < 1 ? 1 : room - cur_len;
      std::u32string& chunk = chunks.back();
      long end = space_left;
      if (len(chunk) > space_left) {
        std::size_t hyphen = chunk.rfind(U'-', static_cast<std::size_t>(space_left > 0 ? space_left - 1 : 0));
        if (space_left > 0 && hyphen != std::u32string::npos && hyphen > 0 &&
            std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(hyphen),
                        [](char32_t c) { return c != U'-'; })) {
          end = static_cast<long>(hyphen) + 1;
        }
      }
      std::size_t cut = std::min(static_cast<std::size_t>(end), chunk.size());
      line.push_back(chunk.substr(0, cut));
      chunk.erase(0, cut);
      cur_len = 0;
      for (const auto& piece : line) cur_len += len(piece);
    }
    if (!line.empty() && blank(line.back())) {
      cur_len -= len(line.back());
      line.pop_back();
    }
    if (!line.empty()) {
      std::u32string joined;
      for (const auto& piece : line) joined += piece;
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

// argparse's _whitespace_matcher.sub(' ', text).strip()
std::u32string collapse_whitespace(const std::string& text) {
  std::u32string in = decode(text);
  std::u32string out;
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] == U' ' || (in[i] >= U'\t' && in[i] <= U'\r')) {
      out.push_back(U' ');
      while (i < in.size() && (in[i] == U' ' || (in[i] >= U'\t' && in[i] <= U'\r'))) ++i;
    } else {
      out.push_back(in[i++]);
    }
  }
  return strip(out);
}

std::string spaces(long n) {
  return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string();
}

// Raised while parsing, reported as "argument NAME: MESSAGE" by the parser being run.
struct ArgumentFailure {
  const Argument* argument;
  std::string message;
};

struct Slot {
  Value value;
  // The argument whose (unconverted) default this still is, if any.
  const Argument* default_of = nullptr;
};

}  // namespace

// The parsing and formatting engine, kept out of the header.
struct ParserAccess {
  using Count = Argument::Count;

  struct Namespace {
    std::map<std::string, Slot> values;
    std::set<std::string> given;
    std::vector<std::string> commands;
    Handler handler;
    std::optional<int> tag;
    std::vector<std::string> unrecognized;
  };

  struct OptionTuple {
    const Argument* action;
    std::string option_string;
    std::optional<std::string> explicit_arg;
  };

  // ----- formatting -------------------------------------------------------------------

  struct Formatter {
    const Parser& parser;
    long width;
    long max_help_position;
    long action_max_length = 0;

    explicit Formatter(const Parser& p) : parser(p), width(terminal_columns() - 2) {
      max_help_position = std::min(24L, std::max(width - 20, 4L));
    }
  };

  static std::vector<std::string> choice_names(const Argument& a) {
    if (a.subparsers_) {
      std::vector<std::string> names;
      for (const auto& entry : a.subparsers_->parsers_) names.push_back(entry.first);
      return names;
    }
    return a.choices_ ? *a.choices_ : std::vector<std::string>{};
  }

  static bool has_choices(const Argument& a) { return a.subparsers_ != nullptr || a.choices_.has_value(); }

  static std::string upper(const std::string& s) {
    std::u32string u = decode(s);
    for (auto& c : u) c = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
    return encode(u);
  }

  static std::string metavar(const Argument& a, const std::string& default_metavar) {
    if (a.metavar_) return *a.metavar_;
    if (has_choices(a)) return "{" + join(choice_names(a), ",") + "}";
    return default_metavar;
  }

  static std::string format_args(const Argument& a, const std::string& default_metavar) {
    std::string m = metavar(a, default_metavar);
    switch (a.count_) {
      case Count::One:
        return m;
      case Count::Optional:
        return "[" + m + "]";
      case Count::ZeroOrMore:
        return "[" + m + " ...]";
      case Count::OneOrMore:
        return m + " [" + m + " ...]";
      case Count::Remainder:
        return "...";
      case Count::Command:
        return m + " ...";
      case Count::Zero:
        return "";
    }
    return m;
  }

  static std::string invocation(const Argument& a) {
    if (a.is_positional()) return metavar(a, a.dest_);
    if (a.count_ == Count::Zero) return join(a.option_strings_, ", ");
    std::string args = format_args(a, upper(a.dest_));
    std::vector<std::string> parts;
    for (const auto& option : a.option_strings_) parts.push_back(option + " " + args);
    return join(parts, ", ");
  }

  static std::optional<std::string> action_name(const Argument& a) {
    if (!a.is_positional()) return join(a.option_strings_, "/");
    if (a.metavar_) return *a.metavar_;
    if (!a.dest_suppressed_) return a.dest_;
    if (has_choices(a)) return "{" + join(choice_names(a), ",") + "}";
    return std::nullopt;
  }

  // _format_actions_usage without groups.
  static std::string actions_usage(const std::vector<const Argument*>& actions) {
    std::vector<std::string> parts;
    for (const Argument* a : actions) {
      if (a->hidden_) continue;
      if (a->is_positional()) {
        parts.push_back(format_args(*a, a->dest_));
        continue;
      }
      std::string part = a->option_strings_.front();
      if (a->count_ != Count::Zero) part += " " + format_args(*a, upper(a->dest_));
      if (!a->is_required()) part = "[" + part + "]";
      parts.push_back(part);
    }
    std::string text = join(parts, " ");
    // The clean-up argparse applies for mutually exclusive groups; it also touches
    // metavars that contain brackets, so it is kept.
    auto is_open = [](char c) { return c == '[' || c == '('; };
    auto is_close = [](char c) { return c == ']' || c == ')'; };
    std::string a1;
    for (std::size_t i = 0; i < text.size(); ++i) {
      a1.push_back(text[i]);
      if (is_open(text[i]) && i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    std::string a2;
    for (std::size_t i = 0; i < a1.size(); ++i) {
      if (a1[i] == ' ' && i + 1 < a1.size() && is_close(a1[i + 1])) {
        a2.push_back(a1[++i]);
      } else {
        a2.push_back(a1[i]);
      }
    }
    std::string a3;
    for (std::size_t i = 0; i < a2.size(); ++i) {
      if (is_open(a2[i])) {
        std::size_t j = i + 1;
        while (j < a2.size() && a2[j] == ' ') ++j;
        if (j < a2.size() && is_close(a2[j])) {
          i = j;
          continue;
        }
      }
      a3.push_back(a2[i]);
    }
    return strip(a3);
  }

  // re.findall(r'\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+', text)
  static std::vector<std::string> usage_parts(const std::string& text) {
    std::vector<std::string> parts;
    const std::size_t n = text.size();
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t p = 0;
    while (p < n) {
      if (space(text[p])) {
        ++p;
        continue;
      }
      std::size_t end = std::string::npos;
      if (text[p] == '(' || text[p] == '[') {
        char close = text[p] == '(' ? ')' : ']';
        for (std::size_t q = p + 1; q < n && text[q] != '\n'; ++q) {
          if (text[q] != close) continue;
          std::size_t r = q;
          while (r < n && text[r] == close) ++r;
          if (r == n || space(text[r])) {
            end = r;
            break;
          }
        }
      }
      if (end == std::string::npos) {
        end = p;
        while (end < n && !space(text[end])) ++end;
      }
      parts.push_back(text.substr(p, end - p));
      p = end;
    }
    return parts;
  }

  // _format_usage: prefix + usage + "\n\n".
  static std::string usage_block(const Formatter& f, const std::string& prefix,
                                 const std::vector<const Argument*>& actions) {
    const std::string& prog = f.parser.prog_;
    std::string usage;
    if (actions.empty()) {
      usage = prog;
    } else {
      std::vector<const Argument*> optionals;
      std::vector<const Argument*> positionals;
      for (const Argument* a : actions) (a->is_positional() ? positionals : optionals).push_back(a);
      std::vector<const Argument*> all = optionals;
      all.insert(all.end(), positionals.begin(), positionals.end());
      std::string action_usage = actions_usage(all);
      usage = action_usage.empty() ? prog : prog + " " + action_usage;

      const long text_width = f.width;
      if (length(prefix) + length(usage) > text_width) {
        std::vector<std::string> opt_parts = usage_parts(actions_usage(optionals));
        std::vector<std::string> pos_parts = usage_parts(actions_usage(positionals));
        auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                             const std::string* line_prefix) {
          std::vector<std::string> lines;
          std::vector<std::string> line;
          long line_len = (line_prefix ? length(*line_prefix) : length(indent)) - 1;
          for (const auto& part : parts) {
            if (line_len + 1 + length(part) > text_width && !line.empty()) {
              lines.push_back(indent + join(line, " "));
              line.clear();
              line_len = length(indent) - 1;
            }
            line.push_back(part);
            line_len += length(part) + 1;
          }
          if (!line.empty()) lines.push_back(indent + join(line, " "));
          if (line_prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
          return lines;
        };
        std::vector<std::string> lines;
        if (static_cast<double>(length(prefix) + length(prog)) <= 0.75 * static_cast<double>(text_width)) {
          std::string indent = spaces(length(prefix) + length(prog) + 1);
          std::vector<std::string> first = {prog};
          if (!opt_parts.empty()) {
            first.insert(first.end(), opt_parts.begin(), opt_parts.end());
            lines = get_lines(first, indent, &prefix);
            auto more = get_lines(pos_parts, indent, nullptr);
            lines.insert(lines.end(), more.begin(), more.end());
          } else if (!pos_parts.empty()) {
            first.insert(first.end(), pos_parts.begin(), pos_parts.end());
            lines = get_lines(first, indent, &prefix);
          } else {
            lines = {prog};
          }
        } else {
          std::string indent = spaces(length(prefix));
          std::vector<std::string> parts = opt_parts;
          parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
          lines = get_lines(parts, indent, nullptr);
          if (lines.size() > 1) {
            lines = get_lines(opt_parts, indent, nullptr);
            auto more = get_lines(pos_parts, indent, nullptr);
            lines.insert(lines.end(), more.begin(), more.end());
          }
          lines.insert(lines.begin(), prog);
        }
        usage = join(lines, "\n");
      }
    }
    return prefix + usage + "\n\n";
  }

  static std::vector<const Argument*> all_actions(const Parser& p) {
    std::vector<const Argument*> out;
    for (const auto& a : p.actions_) out.push_back(a.get());
    return out;
  }

  // HelpFormatter.format_help(): collapse runs of blank lines and end with one newline.
  static std::string finish(const std::string& text) {
    std::string collapsed;
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] == '\n') {
        std::size_t j = i;
        while (j < text.size() && text[j] == '\n') ++j;
        std::size_t run = j - i;
        collapsed.append(run >= 3 ? 2 : run, '\n');
        i = j;
      } else {
        collapsed.push_back(text[i++]);
      }
    }
    std::size_t b = collapsed.find_first_not_of('\n');
    if (b == std::string::npos) return "";
    std::size_t e = collapsed.find_last_not_of('\n');
    return collapsed.substr(b, e - b + 1) + "\n";
  }

  static std::string format_usage(const Parser& p) {
    Formatter f(p);
    return finish(usage_block(f, "usage: ", all_actions(p)));
  }

  static std::string format_text(const Formatter& f, std::string text) {
    if (text.find("%(prog)") != std::string::npos) text = percent_format(text, {{"prog", f.parser.prog_}});
    long text_width = std::max(f.width, 11L);
    std::vector<std::string> lines;
    for (const auto& line : wrap(collapse_whitespace(text), text_width)) lines.push_back(encode(line));
    return join(lines, "\n") + "\n\n";
  }

  static std::string nargs_text(const Argument& a) {
    switch (a.count_) {
      case Count::One:
        return "None";
      case Count::Optional:
        return "?";
      case Count::ZeroOrMore:
        return "*";
      case Count::OneOrMore:
        return "+";
      case Count::Remainder:
        return "...";
      case Count::Command:
        return "A...";
      case Count::Zero:
        return "0";
    }
    return "None";
  }

  // _expand_help: the help text %-formatted with the argument's attributes.
  static std::string expand_help(const Formatter& f, const Argument& a) {
    std::map<std::string, Value> params;
    params["option_strings"] = repr(Value(a.option_strings_));
    if (!a.dest_suppressed_) params["dest"] = a.dest_;
    params["nargs"] = a.count_ == Count::One ? Value() : Value(nargs_text(a));
    params["const"] = a.const_;
    if (!a.default_suppressed_) params["default"] = a.default_;
    params["type"] = a.type_ == Argument::Type::Text      ? Value()
                     : a.type_ == Argument::Type::Integer ? Value(std::string("int"))
                                                          : Value(a.type_name_);
    params["choices"] = has_choices(a) ? Value(join(choice_names(a), ", ")) : Value();
    params["required"] = a.is_required();
    params["help"] = a.help_ ? Value(*a.help_) : Value();
    params["metavar"] = a.metavar_ ? Value(*a.metavar_) : Value();
    params["prog"] = f.parser.prog_;
    return percent_format(a.help_.value_or(""), params);
  }

  static std::vector<const Argument*> subactions(const Argument& a) {
    std::vector<const Argument*> out;
    if (a.subparsers_) {
      for (const auto& entry : a.subparsers_->listed_) out.push_back(entry.get());
    }
    return out;
  }

  static std::string format_action(const Formatter& f, const Argument& a, long indent) {
    long help_position = std::min(f.action_max_length + 2, f.max_help_position);
    long help_width = std::max(f.width - help_position, 11L);
    long action_width = help_position - indent - 2;
    std::string header = invocation(a);
    bool has_help = a.help_ && !a.help_->empty();
    long indent_first = 0;
    if (!has_help) {
      header = spaces(indent) + header + "\n";
    } else if (length(header) <= action_width) {
      header = spaces(indent) + header + spaces(action_width - length(header)) + "  ";
    } else {
      header = spaces(indent) + header + "\n";
      indent_first = help_position;
    }
    std::string out = header;
    if (has_help && !strip(*a.help_).empty()) {
      std::string help_text = expand_help(f, a);
      if (!help_text.empty()) {
        auto lines = wrap(collapse_whitespace(help_text), help_width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
          out += spaces(i == 0 ? indent_first : help_position) + encode(lines[i]) + "\n";
        }
      }
    } else if (header.back() != '\n') {
      out += "\n";
    }
    for (const Argument* sub : subactions(a)) out += format_action(f, *sub, indent + 2);
    return out;
  }

  static std::string format_help(const Parser& p) {
    Formatter f(p);
    std::vector<const Argument*> positionals;
    std::vector<const Argument*> optionals;
    for (const auto& a : p.actions_) {
      if (a->hidden_) continue;
      (a->is_positional() ? positionals : optionals).push_back(a.get());
      long longest = length(invocation(*a));
      for (const Argument* sub : subactions(*a)) longest = std::max(longest, length(invocation(*sub)));
      f.action_max_length = std::max(f.action_max_length, longest + 2);
    }
    std::string text = usage_block(f, "usage: ", all_actions(p));
    if (p.description_) text += format_text(f, *p.description_);
    const std::pair<const char*, const std::vector<const Argument*>*> sections[] = {
        {"positional arguments", &positionals}, {"options", &optionals}};
    for (const auto& [heading, group] : sections) {
      std::string items;
      for (const Argument* a : *group) items += format_action(f, *a, 2);
      if (!items.empty()) text += std::string("\n") + heading + ":\n" + items + "\n";
    }
    if (p.epilog_) text += format_text(f, *p.epilog_);
    return finish(text);
  }

  [[noreturn]] static void error(const Parser& p, const std::string& message) {
    throw ParseExit{2, "", format_usage(p) + p.prog_ + ": error: " + message + "\n"};
  }

  // ----- parsing ----------------------------------------------------------------------

  static bool looks_like_negative_number(std::string_view s) {
    // ^-\d+$|^-\d*\.\d+$, where $ also matches before a final newline
    if (s.empty() || s[0] != '-') return false;
    std::u32string body = decode(s.substr(1));
    if (!body.empty() && body.back() == U'\n') body.pop_back();
    std::size_t dot = body.find(U'.');
    auto digits = [&](std::size_t from, std::size_t to) {
      return std::all_of(body.begin() + static_cast<long>(from), body.begin() + static_cast<long>(to), is_digit);
    };
    if (dot == std::u32string::npos) return !body.empty() && digits(0, body.size());
    return dot + 1 < body.size() && digits(0, dot) && digits(dot + 1, body.size());
  }

  static const Argument* find_option(const Parser& p, const std::string& option) {
    for (const auto& [name, action] : p.option_string_actions_) {
      if (name == option) return action;
    }
    return nullptr;
  }

  static std::vector<OptionTuple> option_tuples(const Parser& p, const std::string& arg) {
    std::vector<OptionTuple> result;
    if (arg[1] == '-') {
      std::string option_prefix = arg;
      std::optional<std::string> explicit_arg;
      if (std::size_t eq = arg.find('='); eq != std::string::npos) {
        option_prefix = arg.substr(0, eq);
        explicit_arg = arg.substr(eq + 1);
      }
      for (const auto& [name, action] : p.option_string_actions_) {
        if (name.compare(0, option_prefix.size(), option_prefix) == 0) result.push_back({action, name, explicit_arg});
      }
    } else {
      std::size_t short_size = 1 + first_char_size(std::string_view(arg).substr(1));
      std::string short_prefix = arg.substr(0, short_size);
      std::string short_explicit = arg.substr(short_size);
      for (const auto& [name, action] : p.option_string_actions_) {
        if (name == short_prefix) {
          result.push_back({action, name, short_explicit});
        } else if (name.compare(0, arg.size(), arg) == 0) {
          result.push_back({action, name, std::nullopt});
        }
      }
    }
    return result;
  }

  // _parse_optional: std::nullopt when arg is a positional string.
  static std::optional<OptionTuple> parse_optional(const Parser& p, const std::string& arg) {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (const Argument* a = find_option(p, arg)) return OptionTuple{a, arg, std::nullopt};
    if (arg.size() == 1) return std::nullopt;
    if (std::size_t eq = arg.find('='); eq != std::string::npos) {
      std::string option = arg.substr(0, eq);
      if (const Argument* a = find_option(p, option)) return OptionTuple{a, option, arg.substr(eq + 1)};
    }
    std::vector<OptionTuple> tuples = option_tuples(p, arg);
    if (tuples.size() > 1) {
      std::vector<std::string> names;
      for (const auto& t : tuples) names.push_back(t.option_string);
      error(p, "ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (tuples.size() == 1) return tuples.front();
    if (looks_like_negative_number(arg) && !p.has_negative_number_optionals_) return std::nullopt;
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    return OptionTuple{nullptr, arg, std::nullopt};
  }

  // The nargs patterns of argparse (_get_nargs_pattern) over the string of 'A' (argument),
  // 'O' (option) and '-' ("--") marks: each is a sequence of single-character repeats. A
  // flag's pattern leaves out the '-' parts, since flags may not take "--".
  struct Repeat {
    std::string_view chars;
    std::size_t min;
    std::size_t max;
    std::size_t group;
  };

  static void append_pattern(const Argument& a, std::size_t group, std::vector<Repeat>& out) {
    constexpr std::size_t kMany = std::numeric_limits<std::size_t>::max();
    const bool flag = !a.is_positional();
    auto add = [&](std::string_view chars, std::size_t min, std::size_t max) {
      if (flag) {
        if (chars == "-") return;
        if (chars == "A-") chars = "A";
        if (chars == "-AO") chars = "AO";
      }
      out.push_back({chars, min, max, group});
    };
    switch (a.count_) {
      case Count::One:  // -*A-*
        add("-", 0, kMany);
        add("A", 1, 1);
        add("-", 0, kMany);
        break;
      case Count::Optional:  // -*A?-*
        add("-", 0, kMany);
        add("A", 0, 1);
        add("-", 0, kMany);
        break;
      case Count::ZeroOrMore:  // -*[A-]*
        add("-", 0, kMany);
        add("A-", 0, kMany);
        break;
      case Count::OneOrMore:  // -*A[A-]*
        add("-", 0, kMany);
        add("A", 1, 1);
        add("A-", 0, kMany);
        break;
      case Count::Remainder:  // [-AO]*
        add("-AO", 0, kMany);
        break;
      case Count::Command:  // -*A[-AO]*
        add("-", 0, kMany);
        add("A", 1, 1);
        add("-AO", 0, kMany);
        break;
      case Count::Zero:  // -*-*
        add("-", 0, kMany);
        add("-", 0, kMany);
        break;
    }
  }

  // Backtracking search in the order a regex engine takes (greedy repeats, first success
  // wins); ends[i] receives where repeat i stopped.
  static bool match_from(const std::vector<Repeat>& repeats, std::size_t i, std::size_t pos, std::string_view marks,
                         std::vector<std::size_t>& ends) {
    if (i == repeats.size()) return true;
    const Repeat& r = repeats[i];
    std::size_t run = 0;
    while (run < r.max && pos + run < marks.size() && r.chars.find(marks[pos + run]) != std::string_view::npos) ++run;
    for (std::size_t take = run + 1; take-- > r.min;) {
      ends[i] = pos + take;
      if (match_from(repeats, i + 1, pos + take, marks, ends)) return true;
    }
    return false;
  }

  // re.match of the actions' patterns joined: the number of marks each action takes.
  static std::optional<std::vector<std::size_t>> match_prefix(const std::vector<const Argument*>& actions,
                                                              std::string_view marks) {
    std::vector<Repeat> repeats;
    for (std::size_t k = 0; k < actions.size(); ++k) append_pattern(*actions[k], k, repeats);
    std::vector<std::size_t> ends(repeats.size());
    if (!match_from(repeats, 0, 0, marks, ends)) return std::nullopt;
    std::vector<std::size_t> counts(actions.size(), 0);
    std::size_t begin = 0;
    for (std::size_t k = 0, i = 0; k < actions.size(); ++k) {
      std::size_t end = begin;
      for (; i < repeats.size() && repeats[i].group == k; ++i) end = ends[i];
      counts[k] = end - begin;
      begin = end;
    }
    return counts;
  }

  static std::size_t match_argument(const Argument& a, const std::string& patterns) {
    auto counts = match_prefix({&a}, patterns);
    if (!counts) {
      std::string message;
      switch (a.count_) {
        case Count::One:
          message = "expected one argument";
          break;
        case Count::Optional:
          message = "expected at most one argument";
          break;
        case Count::OneOrMore:
          message = "expected at least one argument";
          break;
        default:
          message = "expected 0 arguments";
          break;
      }
      throw ArgumentFailure{&a, message};
    }
    return counts->front();
  }

  static std::vector<std::size_t> match_partial(const std::vector<const Argument*>& actions,
                                                const std::string& patterns) {
    for (std::size_t i = actions.size(); i > 0; --i) {
      if (auto counts = match_prefix({actions.begin(), actions.begin() + static_cast<long>(i)}, patterns)) {
        return *counts;
      }
    }
    return {};
  }

  static Value get_value(const Argument& a, const std::string& text) {
    switch (a.type_) {
      case Argument::Type::Text:
        return text;
      case Argument::Type::Integer:
        if (auto v = python_int(text)) return *v;
        throw ArgumentFailure{&a, "invalid int value: " + repr(std::string_view(text))};
      case Argument::Type::Custom:
        break;
    }
    std::string refused = "invalid " + a.type_name_ + " value: " + repr(std::string_view(text));
    try {
      return a.convert_(text);
    } catch (const ArgumentTypeError& e) {
      throw ArgumentFailure{&a, e.what()};
    } catch (const ValueError&) {
      throw ArgumentFailure{&a, refused};
    } catch (const TypeError&) {
      throw ArgumentFailure{&a, refused};
    } catch (const std::invalid_argument&) {
      throw ArgumentFailure{&a, refused};
    } catch (const std::out_of_range&) {
      throw ArgumentFailure{&a, refused};
    }
  }

  static void check_value(const Argument& a, const Value& v) {
    if (!has_choices(a)) return;
    std::vector<std::string> names = choice_names(a);
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (std::find(names.begin(), names.end(), *s) != names.end()) return;
    }
    std::vector<std::string> quoted;
    for (const auto& name : names) quoted.push_back(repr(std::string_view(name)));
    throw ArgumentFailure{&a, "invalid choice: " + repr(v) + " (choose from " + join(quoted, ", ") + ")"};
  }

  static std::vector<std::string> text_list(const Argument& a, const std::vector<std::string>& strings) {
    std::vector<std::string> out;
    for (const auto& s : strings) {
      Value v = get_value(a, s);
      auto* text = std::get_if<std::string>(&v);
      if (!text) throw TypeError("the converter of " + action_name(a).value_or(a.dest_) + " must return text");
      out.push_back(std::move(*text));
    }
    return out;
  }

  static Value get_values(const Argument& a, std::vector<std::string> strings) {
    if (a.count_ != Count::Command && a.count_ != Count::Remainder) {
      if (auto it = std::find(strings.begin(), strings.end(), "--"); it != strings.end()) strings.erase(it);
    }
    Value value;
    if (strings.empty() && a.count_ == Count::Optional) {
      value = a.is_positional() ? a.default_ : a.const_;
      if (const auto* s = std::get_if<std::string>(&value)) {
        value = get_value(a, *s);
        check_value(a, value);
      }
    } else if (strings.empty() && a.count_ == Count::ZeroOrMore && a.is_positional()) {
      value = std::holds_alternative<std::monostate>(a.default_) ? Value(std::vector<std::string>{}) : a.default_;
      check_value(a, value);
    } else if (strings.size() == 1 && (a.count_ == Count::One || a.count_ == Count::Optional)) {
      value = get_value(a, strings.front());
      check_value(a, value);
    } else if (a.count_ == Count::Remainder) {
      value = text_list(a, strings);
    } else if (a.count_ == Count::Command) {
      auto list = text_list(a, strings);
      check_value(a, list.front());
      value = std::move(list);
    } else {
      auto list = text_list(a, strings);
      for (const auto& item : list) check_value(a, item);
      value = std::move(list);
    }
    return value;
  }

  static void take_action(const Parser& p, const Argument& a, const std::vector<std::string>& strings, Namespace& ns,
                          std::set<const Argument*>& seen) {
    seen.insert(&a);
    Value value = get_values(a, strings);
    bool from_command_line =
        !a.is_positional() || std::any_of(strings.begin(), strings.end(), [](const auto& s) { return s != "--"; });
    switch (a.action_) {
      case Argument::Action::Store:
        ns.values[a.dest_] = Slot{std::move(value), nullptr};
        if (from_command_line) ns.given.insert(a.dest_);
        return;
      case Argument::Action::StoreConst:
        ns.values[a.dest_] = Slot{a.const_, nullptr};
        ns.given.insert(a.dest_);
        return;
      case Argument::Action::Append: {
        auto* item = std::get_if<std::string>(&value);
        if (!item) throw TypeError("the values of " + action_name(a).value_or(a.dest_) + " must be text");
        // A copy of what is held (a list default included), extended by this use.
        auto& slot = ns.values[a.dest_];
        std::vector<std::string> items;
        if (auto* so_far = std::get_if<std::vector<std::string>>(&slot.value)) items = *so_far;
        items.push_back(std::move(*item));
        slot = Slot{std::move(items), nullptr};
        ns.given.insert(a.dest_);
        return;
      }
      case Argument::Action::Help:
        throw ParseExit{0, format_help(p), ""};
      case Argument::Action::Subparsers:
        break;
    }
    auto& list = std::get<std::vector<std::string>>(value);
    const std::string name = list.front();
    if (!a.dest_suppressed_) {
      ns.values[a.dest_] = Slot{name, nullptr};
      ns.given.insert(a.dest_);
    }
    const Parser* chosen = nullptr;
    for (const auto& entry : a.subparsers_->parsers_) {
      if (entry.first == name) chosen = entry.second.get();
    }
    ns.commands.push_back(name);
    Namespace sub;
    std::vector<std::string> extras = parse_known_args(*chosen, {list.begin() + 1, list.end()}, sub);
    for (auto& [dest, slot] : sub.values) ns.values[dest] = std::move(slot);
    ns.given.insert(sub.given.begin(), sub.given.end());
    ns.commands.insert(ns.commands.end(), sub.commands.begin(), sub.commands.end());
    if (sub.handler) ns.handler = sub.handler;
    if (sub.tag) ns.tag = sub.tag;
    ns.unrecognized.insert(ns.unrecognized.end(), extras.begin(), extras.end());
  }

  // _parse_known_args
  static std::vector<std::string> parse_arguments(const Parser& p, const std::vector<std::string>& args,
                                                  Namespace& ns) {
    std::map<std::size_t, OptionTuple> option_indices;
    std::string pattern;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") {
        pattern += '-';
        pattern.append(args.size() - i - 1, 'A');
        break;
      }
      if (auto tuple = parse_optional(p, args[i])) {
        option_indices.emplace(i, *tuple);
        pattern += 'O';
      } else {
        pattern += 'A';
      }
    }

    std::set<const Argument*> seen;
    std::vector<std::string> extras;
    std::vector<const Argument*> positionals;
    for (const auto& a : p.actions_) {
      if (a->is_positional()) positionals.push_back(a.get());
    }

    auto consume_positionals = [&](std::size_t start) {
      std::vector<std::size_t> counts = match_partial(positionals, pattern.substr(start));
      for (std::size_t k = 0; k < counts.size(); ++k) {
        std::vector<std::string> strings(args.begin() + static_cast<long>(start),
                                         args.begin() + static_cast<long>(start + counts[k]));
        start += counts[k];
        take_action(p, *positionals[k], strings, ns, seen);
      }
      positionals.erase(positionals.begin(), positionals.begin() + static_cast<long>(counts.size()));
      return start;
    };

    auto consume_optional = [&](std::size_t start) {
      auto [action, option_string, explicit_arg] = option_indices.at(start);
      std::vector<std::tuple<const Argument*, std::vector<std::string>>> matched;
      std::size_t stop = start + 1;
      while (true) {
        if (!action) {
          extras.push_back(args[start]);
          return start + 1;
        }
        if (explicit_arg) {
          std::size_t count = match_argument(*action, "A");
          if (count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
            // -xyz: a switch followed by more single-dash flags
            matched.emplace_back(action, std::vector<std::string>{});
            std::size_t size = first_char_size(*explicit_arg);
            option_string = "-" + explicit_arg->substr(0, size);
            std::optional<std::string> rest;
            if (explicit_arg->size() > size) rest = explicit_arg->substr(size);
            if (const Argument* next = find_option(p, option_string)) {
              action = next;
              explicit_arg = rest;
            } else {
              throw ArgumentFailure{action, "ignored explicit argument " + repr(std::string_view(*explicit_arg))};
            }
          } else if (count == 1) {
            stop = start + 1;
            matched.emplace_back(action, std::vector<std::string>{*explicit_arg});
            break;
          } else {
            throw ArgumentFailure{action, "ignored explicit argument " + repr(std::string_view(*explicit_arg))};
          }
        } else {
          std::size_t first = start + 1;
          std::size_t count = match_argument(*action, pattern.substr(std::min(first, pattern.size())));
          stop = first + count;
          matched.emplace_back(action, std::vector<std::string>(args.begin() + static_cast<long>(first),
                                                                args.begin() + static_cast<long>(stop)));
          break;
        }
      }
      for (const auto& [a, strings] : matched) take_action(p, *a, strings, ns, seen);
      return stop;
    };

    std::size_t start = 0;
    while (!option_indices.empty() && start <= option_indices.rbegin()->first) {
      std::size_t next_option = option_indices.lower_bound(start)->first;
      if (start != next_option) {
        std::size_t end = consume_positionals(start);
        if (end > start) {
          start = end;
          continue;
        }
        start = end;
      }
      if (!option_indices.count(start)) {
        extras.insert(extras.end(), args.begin() + static_cast<long>(start),
                      args.begin() + static_cast<long>(next_option));
        start = next_option;
      }
      start = consume_optional(start);
    }
    std::size_t stop = consume_positionals(start);
    extras.insert(extras.end(), args.begin() + static_cast<long>(std::min(stop, args.size())), args.end());

    std::vector<std::string> missing;
    for (const auto& a : p.actions_) {
      if (seen.count(a.get())) continue;
      if (a->is_required()) {
        if (auto name = action_name(*a)) missing.push_back(*name);
        continue;
      }
      // A text default of a converting argument is converted only when it is used.
      auto it = ns.values.find(a->dest_);
      if (it != ns.values.end() && it->second.default_of == a.get() &&
          std::holds_alternative<std::string>(a->default_)) {
        it->second = Slot{get_value(*a, std::get<std::string>(a->default_)), nullptr};
      }
    }
    if (!missing.empty()) error(p, "the following arguments are required: " + join(missing, ", "));
    return extras;
  }

  // parse_known_args: fills ns, returns the strings nobody took.
  static std::vector<std::string> parse_known_args(const Parser& p, const std::vector<std::string>& args,
                                                   Namespace& ns) {
    for (const auto& a : p.actions_) {
      if (a->dest_suppressed_ || a->default_suppressed_ || ns.values.count(a->dest_)) continue;
      ns.values[a->dest_] = Slot{a->default_, a.get()};
    }
    if (p.handler_) ns.handler = p.handler_;
    if (p.tag_) ns.tag = p.tag_;
    std::vector<std::string> extras;
    try {
      extras = parse_arguments(p, args, ns);
    } catch (const ArgumentFailure& failure) {
      auto name = action_name(*failure.argument);
      error(p, name ? "argument " + *name + ": " + failure.message : failure.message);
    }
    extras.insert(extras.end(), ns.unrecognized.begin(), ns.unrecognized.end());
    ns.unrecognized.clear();
    return extras;
  }

  static ParsedArgs parse_args(const Parser& p, const std::vector<std::string>& args) {
    Namespace ns;
    std::vector<std::string> extras = parse_known_args(p, args, ns);
    if (!extras.empty()) error(p, "unrecognized arguments: " + join(extras, " "));
    ParsedArgs result;
    for (auto& [dest, slot] : ns.values) result.values_[dest] = std::move(slot.value);
    result.given_ = std::move(ns.given);
    result.subcommands_ = std::move(ns.commands);
    result.handler_ = std::move(ns.handler);
    result.tag_ = ns.tag;
    return result;
  }
};

// ---------------------------------------------------------------------------------------
// Argument

bool Argument::is_required() const {
  if (!is_positional() || action_ == Action::Subparsers) return required_;
  if (count_ != Count::Optional && count_ != Count::ZeroOrMore) return true;
  return count_ == Count::ZeroOrMore && !default_set_;
}

bool Argument::takes_list() const {
  return count_ == Count::ZeroOrMore || count_ == Count::OneOrMore || count_ == Count::Remainder;
}

Argument& Argument::help(std::string text) {
  help_ = std::move(text);
  hidden_ = false;
  return *this;
}

Argument& Argument::hide() {
  hidden_ = true;
  return *this;
}

Argument& Argument::metavar(std::string name) {
  metavar_ = std::move(name);
  return *this;
}

Argument& Argument::dest(std::string name) {
  if (is_positional()) throw ValueError("dest supplied twice for positional argument");
  dest_ = std::move(name);
  return *this;
}

Argument& Argument::required(bool on) {
  if (is_positional()) throw TypeError("'required' is an invalid argument for positionals");
  required_ = on;
  return *this;
}

Argument& Argument::choices(std::vector<std::string> allowed) {
  choices_ = std::move(allowed);
  return *this;
}

Argument& Argument::default_value(Value value) {
  default_ = std::move(value);
  default_set_ = true;
  return *this;
}

Argument& Argument::nargs(Nargs count) {
  if (action_ != Action::Store) throw ValueError("nargs applies only to arguments that take values");
  switch (count) {
    case Nargs::One:
      count_ = Count::One;
      break;
    case Nargs::Optional:
      count_ = Count::Optional;
      break;
    case Nargs::ZeroOrMore:
      count_ = Count::ZeroOrMore;
      break;
    case Nargs::OneOrMore:
      count_ = Count::OneOrMore;
      break;
    case Nargs::Remainder:
      count_ = Count::Remainder;
      break;
  }
  if (type_ == Type::Integer && takes_list()) throw ValueError("integer arguments take a single value");
  return *this;
}

Argument& Argument::const_value(Value value) {
  const_ = std::move(value);
  return *this;
}

Argument& Argument::integer() {
  if (takes_list()) throw ValueError("integer arguments take a single value");
  type_ = Type::Integer;
  return *this;
}

Argument& Argument::converter(std::string type_name, Converter convert) {
  type_ = Type::Custom;
  type_name_ = std::move(type_name);
  convert_ = std::move(convert);
  return *this;
}

Argument& Argument::store_true() {
  store_const(true);
  if (!default_set_) default_ = false;
  return *this;
}

Argument& Argument::append() {
  if (is_positional()) throw ValueError("a positional argument cannot be repeated");
  if (takes_list()) throw ValueError("a repeated argument takes one value per use");
  action_ = Action::Append;
  return *this;
}

Argument& Argument::store_const(Value value) {
  if (is_positional()) throw ValueError("a positional argument must take a value");
  action_ = Action::StoreConst;
  count_ = Count::Zero;
  const_ = std::move(value);
  return *this;
}

// ---------------------------------------------------------------------------------------
// Subparsers

Parser& Subparsers::add_parser(const std::string& name, std::optional<std::string> help,
                               std::optional<std::string> description) {
  for (const auto& entry : parsers_) {
    if (entry.first == name) throw ValueError("conflicting subparser: " + name);
  }
  if (help) {
    std::unique_ptr<Argument> listed(new Argument());
    listed->dest_ = name;
    listed->metavar_ = name;
    listed->help_ = std::move(help);
    listed_.push_back(std::move(listed));
  }
  parsers_.emplace_back(name, std::make_unique<Parser>(prog_prefix_ + " " + name, std::move(description)));
  return *parsers_.back().second;
}

// ---------------------------------------------------------------------------------------
// ParsedArgs

bool ParsedArgs::contains(const std::string& dest) const {
  return values_.count(dest) > 0;
}

bool ParsedArgs::has(const std::string& dest) const {
  auto it = values_.find(dest);
  return it != values_.end() && !std::holds_alternative<std::monostate>(it->second);
}

bool ParsedArgs::given(const std::string& dest) const {
  return given_.count(dest) > 0;
}

const Value& ParsedArgs::get(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) throw KeyError("no argument is stored as '" + dest + "'");
  return it->second;
}

namespace {
const char* kind_name(const Value& v) {
  static const char* const kNames[] = {"None", "a switch", "an integer", "text", "a list"};
  return kNames[v.index()];
}

template <typename T>
const T& typed(const Value& v, const std::string& dest, const char* wanted) {
  if (const T* item = std::get_if<T>(&v)) return *item;
  throw TypeError("argument '" + dest + "' holds " + kind_name(v) + ", not " + wanted);
}
}  // namespace

const std::string& ParsedArgs::get_string(const std::string& dest) const {
  return typed<std::string>(get(dest), dest, "text");
}

std::int64_t ParsedArgs::get_int(const std::string& dest) const {
  return typed<std::int64_t>(get(dest), dest, "an integer");
}

bool ParsedArgs::get_bool(const std::string& dest) const {
  return typed<bool>(get(dest), dest, "a switch");
}

const std::vector<std::string>& ParsedArgs::get_list(const std::string& dest) const {
  return typed<std::vector<std::string>>(get(dest), dest, "a list");
}

std::optional<std::string> ParsedArgs::get_optional_string(const std::string& dest) const {
  const Value& v = get(dest);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return typed<std::string>(v, dest, "text");
}

std::optional<std::int64_t> ParsedArgs::get_optional_int(const std::string& dest) const {
  const Value& v = get(dest);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return typed<std::int64_t>(v, dest, "an integer");
}

// ---------------------------------------------------------------------------------------
// Parser

Parser::Parser(std::string prog, std::optional<std::string> description, std::optional<std::string> epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
  Argument& help = add_argument("-h", "--help");
  help.action_ = Argument::Action::Help;
  help.count_ = Argument::Count::Zero;
  help.dest_suppressed_ = true;
  help.default_suppressed_ = true;
  help.help_ = "show this help message and exit";
}

Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

Argument& Parser::add_argument_names(std::vector<std::string> names) {
  if (names.empty()) throw ValueError("an argument needs a name");
  for (const auto& name : names) {
    if (name.empty()) throw ValueError("an argument name may not be empty");
  }
  std::unique_ptr<Argument> arg(new Argument());
  if (names.size() == 1 && names.front()[0] != '-') {
    arg->dest_ = names.front();
  } else {
    std::string dest_source;
    for (const auto& name : names) {
      if (name[0] != '-') {
        throw ValueError("invalid option string " + repr(std::string_view(name)) + ": must start with a character '-'");
      }
      if (dest_source.empty() && name.size() > 1 && name[1] == '-') dest_source = name;
    }
    if (dest_source.empty()) dest_source = names.front();
    std::string dest = dest_source.substr(std::min(dest_source.find_first_not_of('-'), dest_source.size()));
    if (dest.empty()) throw ValueError("dest= is required for options like " + repr(std::string_view(names.front())));
    std::replace(dest.begin(), dest.end(), '-', '_');
    arg->dest_ = dest;
    std::vector<std::string> conflicts;
    for (const auto& name : names) {
      if (ParserAccess::find_option(*this, name)) conflicts.push_back(name);
    }
    if (!conflicts.empty()) {
      throw ValueError("argument " + join(names, "/") + ": conflicting option string" +
                       (conflicts.size() > 1 ? "s" : "") + ": " + join(conflicts, ", "));
    }
    arg->option_strings_ = std::move(names);
    for (const auto& name : arg->option_strings_) {
      option_string_actions_.emplace_back(name, arg.get());
      if (ParserAccess::looks_like_negative_number(name)) has_negative_number_optionals_ = true;
    }
  }
  actions_.push_back(std::move(arg));
  return *actions_.back();
}

Subparsers& Parser::add_subparsers(const std::string& dest, bool required) {
  if (subparsers_) throw ValueError("cannot have multiple subparser arguments");
  auto subs = std::make_unique<Subparsers>();
  {
    // The subcommands' prog: this usage without flags and without "usage: ".
    ParserAccess::Formatter f(*this);
    std::vector<const Argument*> positionals;
    for (const auto& a : actions_) {
      if (a->is_positional()) positionals.push_back(a.get());
    }
    subs->prog_prefix_ = strip(ParserAccess::finish(ParserAccess::usage_block(f, "", positionals)));
  }
  std::unique_ptr<Argument> arg(new Argument());
  arg->dest_ = dest;
  arg->action_ = Argument::Action::Subparsers;
  arg->count_ = Argument::Count::Command;
  arg->required_ = required;
  arg->subparsers_ = subs.get();
  actions_.push_back(std::move(arg));
  subparsers_ = std::move(subs);
  return *subparsers_;
}

Parser& Parser::set_handler(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Parser& Parser::set_tag(int tag) {
  tag_ = tag;
  return *this;
}

std::string Parser::format_usage() const {
  return ParserAccess::format_usage(*this);
}

std::string Parser::format_help() const {
  return ParserAccess::format_help(*this);
}

ParsedArgs Parser::parse(const std::vector<std::string>& args) const {
  return ParserAccess::parse_args(*this, args);
}

ParsedArgs Parser::parse(int argc, const char* const* argv) const {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

}  // namespace kesto::args
