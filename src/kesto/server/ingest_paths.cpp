#include "kesto/server/ingest_paths.hpp"

#include <system_error>

#include "kesto/core/errors.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/text.hpp"
#include "kesto/server/identity.hpp"

namespace kesto::server {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_user_path(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> expanded;
  try {
    expanded = paths::expand_user(std::string(raw));
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
  if (!expanded) return std::nullopt;
  std::error_code error;
  fs::path resolved = paths::resolve_links(expanded->empty() ? fs::path(".") : fs::path(*expanded), error);
  if (error) return std::nullopt;
  return resolved;
}

std::vector<fs::path> ingest_path_roots(const Settings& settings, Axis axis) {
  std::vector<std::string> entries{paths::staging_axis_dir(settings.project, std::string(axis_name(axis))).string(),
                                   settings.*source_member(axis)};
  const std::string& extra = settings.ingest_path_roots;
  std::size_t start = 0;
  while (start <= extra.size()) {
    std::size_t end = extra.find(':', start);
    if (end == std::string::npos) end = extra.size();
    std::string entry = extra.substr(start, end - start);
    if (!text::is_blank(entry)) entries.push_back(entry);
    start = end + 1;
  }
  std::vector<fs::path> roots;
  for (const std::string& entry : entries) {
    if (auto resolved = resolve_user_path(entry)) roots.push_back(*resolved);
  }
  return roots;
}

bool is_within(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    auto p = path.begin();
    auto r = root.begin();
    bool prefix = true;
    for (; r != root.end(); ++r, ++p) {
      if (r->empty()) continue;  // a trailing separator's empty element
      if (p == path.end() || *p != *r) {
        prefix = false;
        break;
      }
    }
    if (prefix) return true;
  }
  return false;
}

bool valid_document_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-' || c == '\'';
    if (!ok) return false;
  }
  return true;
}

std::string log_tail(std::string_view out, std::string_view err) {
  const std::string combined = text::encode(text::decode(std::string(out) + "\n" + std::string(err)));
  std::vector<std::string> lines;
  for (std::string& line : text::splitlines(combined)) {
    if (!text::is_blank(line)) lines.push_back(std::move(line));
  }
  const std::size_t keep = std::min<std::size_t>(lines.size(), ingest_path_tail_lines);
  std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
  std::u32string joined = text::decode(text::join(tail, "\n"));
  if (joined.size() > static_cast<std::size_t>(ingest_path_tail_chars)) {
    joined = joined.substr(joined.size() - ingest_path_tail_chars);
  }
  return text::encode(joined);
}

}  // namespace kesto::server
