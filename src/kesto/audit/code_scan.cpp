#include "kesto/audit/code_scan.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <system_error>

#include "kesto/core/fs.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::audit {

namespace stdfs = std::filesystem;

namespace {

bool skipped_dir(const std::string& name) {
  return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

bool scanned_extension(const std::string& name) {
  const std::string ext = text::lower(file_extension(name));
  return std::find(SCAN_EXTENSIONS.begin(), SCAN_EXTENSIONS.end(), ext) != SCAN_EXTENSIONS.end();
}

void walk_into(const stdfs::path& dir, std::vector<stdfs::path>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<stdfs::path> files;
  std::vector<stdfs::path> folders;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;  // a folder that cannot be listed to the end is passed over whole
    const stdfs::path path = dir / it->path().filename();
    std::error_code kind_ec;
    const bool is_link = it->is_symlink(kind_ec);
    const bool is_dir = it->is_directory(kind_ec);  // follows links
    if (is_dir) {
      if (!is_link && !skipped_dir(path.filename().string())) folders.push_back(path);
    } else {
      files.push_back(path);
    }
  }
  if (ec) return;
  out.insert(out.end(), files.begin(), files.end());
  for (const auto& folder : folders) walk_into(folder, out);
}

const Regex& word_character() {
  static const Regex pattern("[\\p{L}\\p{N}_]");
  return pattern;
}

bool starts_with_word(std::string_view text) {
  if (text.empty()) return false;
  char32_t cp = 0;
  const std::size_t size = text::code_point_at(text, 0, cp);
  return word_character().full_match(text.substr(0, size));
}

bool ends_with_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return word_character().full_match(text.substr(start));
}

// The id as a literal: every ASCII character that is not a letter or digit escaped, which PCRE2
// reads as that character itself; other characters stand for themselves.
std::string literal(std::string_view id) {
  std::string out;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A word boundary on each side of the id, in the sense of a regular-expression \b whose word
// characters are "_", letters and numbers: after a word character the next one must not be one,
// after a non-word character it must be one.
Regex token_pattern(const std::string& spec_id) {
  const std::string w = "[\\p{L}\\p{N}_]";
  if (spec_id.empty()) return Regex("(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))");
  const std::string before = starts_with_word(spec_id) ? "(?<!" + w + ")" : "(?<=" + w + ")";
  const std::string after = ends_with_word(spec_id) ? "(?!" + w + ")" : "(?=" + w + ")";
  return Regex(before + literal(spec_id) + after);
}

}  // namespace

std::string file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

std::vector<stdfs::path> walk_files(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  walk_into(root, out);
  return out;
}

std::optional<std::string> read_text_lossy(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return text::drop_invalid_utf8(fs::read_bytes(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> scan_codebase_for_id(const stdfs::path& root, const std::string& spec_id) {
  return std::move(scan_codebase_for_ids(root, {spec_id})[spec_id]);
}

std::map<std::string, std::vector<std::string>> scan_codebase_for_ids(const stdfs::path& root,
                                                                      const std::vector<std::string>& spec_ids) {
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& id : spec_ids) found[id];
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return found;
  std::vector<std::pair<Regex, std::vector<std::string>*>> searches;
  for (auto& [id, files] : found) searches.emplace_back(token_pattern(id), &files);
  // A file is read and listed once, however often the walk meets its path.
  std::set<std::string> seen;
  for (const auto& file : walk_files(root)) {
    if (!scanned_extension(file.filename().string())) continue;
    const stdfs::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") continue;
    const std::string rel = relative.generic_string();
    if (seen.count(rel)) continue;
    auto content = read_text_lossy(file);
    if (!content) continue;
    seen.insert(rel);
    for (auto& [pattern, files] : searches) {
      if (pattern.search(*content)) files->push_back(rel);
    }
  }
  return found;
}

bool file_references_id(const stdfs::path& path, const std::string& spec_id) {
  auto content = read_text_lossy(path);
  return content && token_pattern(spec_id).search(*content).has_value();
}

std::optional<stdfs::path> resolve_under_root(const stdfs::path& root, const std::string& entry) {
  const stdfs::path declared(entry);
  if (declared.is_absolute() || declared.has_root_name() || declared.has_root_directory()) return std::nullopt;
  std::error_code ec;
  const stdfs::path resolved = stdfs::weakly_canonical(root / declared, ec);
  if (ec) return std::nullopt;
  std::string base = root.generic_string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string target = resolved.generic_string();
  const bool inside = base == "/"
                          ? !target.empty() && target.front() == '/'
                          : target == base || (target.size() > base.size() &&
                                               target.compare(0, base.size(), base) == 0 && target[base.size()] == '/');
  if (!inside) return std::nullopt;
  return resolved;
}

}  // namespace kesto::audit
