#define PCRE2_CODE_UNIT_WIDTH 8
#include "kesto/llm/model_output.hpp"
#include "kesto/core/value.hpp"

#include <pcre2.h>

#include "kesto/core/json.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::llm {

namespace {

std::optional<Value> try_parse(std::string_view text) {
  try {
    Value v = json::parse(text);
    if (v.is_null()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Regex& fence_pattern() {
  static const Regex pattern("```(?:json)?\\s*\\n(.*?)\\n```", PCRE2_DOTALL | PCRE2_CASELESS);
  return pattern;
}

std::optional<Value> try_span(std::string_view text, char open, char close) {
  auto first = text.find(open);
  auto last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::nullopt;
  return try_parse(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<Value> extract_json(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) {
    // Model output that is not UTF-8 holds no JSON the parser would take as it stands.
    std::string repaired = text::encode(text::decode(raw));
    return extract_json(repaired);
  }
  const std::string trimmed = text::strip(raw);
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = try_parse(trimmed)) return whole;
  if (auto match = fence_pattern().search(trimmed)) {
    if (auto fenced = try_parse(text::strip(match->group(1)))) return fenced;
  }
  if (auto object = try_span(trimmed, '{', '}')) return object;
  if (auto array = try_span(trimmed, '[', ']')) return array;
  return std::nullopt;
}

}  // namespace kesto::llm
