#include "kesto/ingestion/sections.hpp"

#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::ingestion {

namespace {

// White space here also takes in the separators 0x1C to 0x1F and U+0085, as text::is_space
// does. "$" must match only before a line feed, so the newline convention is fixed to LF.
#define KESTO_WS "[\\s\\x{1c}-\\x{1f}\\x{85}]"
const Regex& h2_split() {
  static const Regex re("(*LF)(?m)^##" KESTO_WS "+(.+?)" KESTO_WS "*$");
  return re;
}

const Regex& h3_split() {
  static const Regex re("(*LF)(?m)^###" KESTO_WS "+(.+?)" KESTO_WS "*$");
  return re;
}
#undef KESTO_WS

SectionMap extract(std::string_view body, const Regex& splitter) {
  SectionMap out;
  auto matches = splitter.find_all(body);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    std::string key = text::lower(text::strip(matches[i].group(1)));
    std::size_t start = matches[i].end();
    std::size_t end = i + 1 < matches.size() ? matches[i + 1].start() : body.size();
    std::string value = text::strip(body.substr(start, end - start));
    bool replaced = false;
    for (auto& entry : out) {
      if (entry.first == key) {
        entry.second = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

SectionMap extract_h2_sections(std::string_view body) {
  return extract(body, h2_split());
}

SectionMap extract_h3_sections(std::string_view body) {
  return extract(body, h3_split());
}

const std::string* find_section(const SectionMap& sections, std::string_view key) {
  for (const auto& entry : sections) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace kesto::ingestion
