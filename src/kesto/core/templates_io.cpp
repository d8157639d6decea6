#include "kesto/core/templates_io.hpp"

#include "kesto/core/fs.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/core/text.hpp"

namespace kesto::templates {

const std::array<std::string_view, 3>& list_kinds() {
  return TEMPLATE_KINDS;
}

std::filesystem::path template_path(std::string_view kind) {
  bool known = false;
  for (auto k : TEMPLATE_KINDS) known = known || k == kind;
  if (!known) {
    std::string available;
    for (std::size_t i = 0; i < TEMPLATE_KINDS.size(); ++i) {
      if (i) available += ", ";
      available += TEMPLATE_KINDS[i];
    }
    throw TemplateError("Unknown template kind '" + std::string(kind) + "'. Available: " + available);
  }
  std::filesystem::path path = resources::package_dir("kesto.templates") / (std::string(kind) + ".template.md");
  if (!fs::is_regular_file(path)) {
    throw TemplateError("Template file for kind '" + std::string(kind) + "' not found at " + path.string() +
                        ". The package may be installed incorrectly \u2014 check the wheel.");
  }
  return path;
}

std::string load_template(std::string_view kind) {
  return text::normalize_newlines(fs::read_utf8(template_path(kind)));
}

std::string render(std::string_view kind, const std::map<std::string, std::string>& values) {
  static const Regex placeholder(R"(\{\{\s*(\w+)\s*\}\})");
  return placeholder.replace(load_template(kind), [&](const Regex::Match& m) {
    auto it = values.find(std::string(m.group(1)));
    return it == values.end() ? std::string(m.group(0)) : it->second;
  });
}

}  // namespace kesto::templates
