#pragma once

// Spec templates by kind: which kinds are scaffolded, where each kind's Markdown template lies
// among the shipped data files (folder "templates", file "<kind>.template.md"), and rendering
// with named values. Nothing is cached; every call reads the file afresh. Thread safe.

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "kesto/core/errors.hpp"

namespace kesto::templates {

inline constexpr std::array<std::string_view, 3> TEMPLATE_KINDS{"story", "adr", "epic"};

class TemplateError : public RuntimeError {
 public:
  explicit TemplateError(const std::string& message) : RuntimeError(message) {}
  const char* kind() const noexcept override { return "TemplateError"; }
};

// TEMPLATE_KINDS itself.
const std::array<std::string_view, 3>& list_kinds();

// The template file of a kind. TemplateError for an unknown kind (checked first, exact and
// case-sensitive) or when the file is not an existing regular file.
std::filesystem::path template_path(std::string_view kind);

// The template's text with CR LF and lone CR turned into LF; errors of template_path, and the
// platform's read or decoding errors unchanged.
std::string load_template(std::string_view kind);

// The template with each placeholder {{ name }} whose name is a key of `values` replaced by
// that value; other placeholders stay exactly as written. Inserted values are not scanned
// again. Errors of load_template.
std::string render(std::string_view kind, const std::map<std::string, std::string>& values);

}  // namespace kesto::templates
