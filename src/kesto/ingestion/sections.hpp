#pragma once

// Cuts a Markdown text into sections at its level-2 or level-3 headings.
//
// A heading is a line that starts, in its first column, with exactly the marker ("##" or
// "###") followed by white space (which may run over line breaks, so a marker-only line takes
// the next non-blank line as its text). The key is the heading text trimmed and lower-cased;
// the section is the text up to the next heading of the same level, trimmed. Text before the
// first heading is dropped; a key met again keeps its first place and takes the later text.
// Fenced code blocks get no special treatment. Only a line feed ends a line.
//
// Both functions are pure, thread safe and never fail.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto::ingestion {

// Ordered map from heading key to section text, in the order the keys first appear.
using SectionMap = std::vector<std::pair<std::string, std::string>>;

SectionMap extract_h2_sections(std::string_view body);
SectionMap extract_h3_sections(std::string_view body);

// The text under `key`, or no value.
const std::string* find_section(const SectionMap& sections, std::string_view key);

}  // namespace kesto::ingestion
