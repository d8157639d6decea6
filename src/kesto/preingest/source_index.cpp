#include "kesto/preingest/source_index.hpp"

#include <algorithm>
#include <ctime>

#include "kesto/core/clock.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::preingest::source_index {

namespace stdfs = std::filesystem;

namespace {

std::string trim_dashes(std::string s) {
  std::size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

}  // namespace

stdfs::path resolve_source(const stdfs::path& src_path) {
  stdfs::path p = src_path;
  std::string text = p.string();
  if (!text.empty() && text[0] == '~') {
    if (auto resolved = paths::resolve_location(text)) p = *resolved;
  }
  std::error_code error;
  stdfs::path resolved = paths::resolve_links(p, error);
  if (error) throw stdfs::filesystem_error("Cannot resolve the source folder", p, error);
  return resolved;
}

std::string source_key(const stdfs::path& src_path) {
  stdfs::path resolved = resolve_source(src_path);
  std::string digest = digest::sha256_hex(resolved.string()).substr(0, DIGEST_LEN);
  std::string leaf = resolved.has_relative_path() ? resolved.filename().string() : "";
  static const Regex non_slug("[^a-z0-9]+");
  std::string slug = non_slug.replace(text::lower(leaf), [](const Regex::Match&) { return std::string("-"); });
  slug = trim_dashes(slug);
  slug = trim_dashes(slug.substr(0, SLUG_MAX));
  if (slug.empty()) slug = "src";
  return slug + "-" + digest;
}

stdfs::path source_staging_dir(const std::string& project, const std::string& axis, const std::string& key,
                               const std::optional<std::string>& staging) {
  return paths::staging_axis_dir(project, axis, staging) / key;
}

stdfs::path index_path(const std::string& project, const std::string& axis, const std::optional<std::string>& staging) {
  return paths::staging_root(staging) / project / (axis + ".sources.json");
}

stdfs::path lock_path(const std::string& project, const std::string& axis, const std::optional<std::string>& staging) {
  return index_path(project, axis, staging);
}

std::string recorded_location(const stdfs::path& folder) {
  const stdfs::path real = resolve_source(folder);
  std::error_code ec;
  const stdfs::path home = paths::resolve_links_or_normal(paths::kesto_home());
  if (real != home && paths::lies_within(real, home)) return real.lexically_relative(home).generic_string();
  return real.string();
}

stdfs::path recorded_folder(const std::string& text) {
  const stdfs::path recorded(text);
  if (text.empty() || recorded.is_absolute()) return recorded;
  return paths::kesto_home() / recorded;
}

std::vector<RegisteredSource> registered_sources(const std::string& project, const std::string& axis) {
  std::vector<RegisteredSource> out;
  const Value sources = load_index(project, axis);
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    RegisteredSource source{it.key(), {}};
    const Value& record = it.value();
    if (record.is_object() && record.contains("path") && record["path"].is_string()) {
      source.folder = recorded_folder(record["path"].get<std::string>());
    }
    out.push_back(std::move(source));
  }
  return out;
}

Value load_index(const std::string& project, const std::string& axis, const std::optional<std::string>& staging) {
  stdfs::path path = index_path(project, axis, staging);
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(path, ec))) return Value::object();
  Value doc;
  try {
    doc = json::parse(fs::read_utf8(path));
  } catch (const Error&) {
    get_logger("kesto").warning("staging source index unreadable at %s \u2014 treating as empty", path);
    return Value::object();
  }
  if (!doc.is_object() || !doc.contains("version") || !value_equal(doc["version"], Value(INDEX_VERSION))) {
    return Value::object();
  }
  if (!doc.contains("sources") || !doc["sources"].is_object()) return Value::object();
  return doc["sources"];
}

bool index_usable(const std::string& project, const std::string& axis) {
  const stdfs::path path = index_path(project, axis);
  if (!fs::is_regular_file(path)) return false;
  try {
    const Value doc = json::parse(fs::read_utf8(path));
    return doc.is_object() && doc.contains("version") && value_equal(doc["version"], Value(INDEX_VERSION)) &&
           doc.contains("sources") && doc["sources"].is_object();
  } catch (const std::exception&) {
    return false;
  }
}

void save_index(const std::string& project, const std::string& axis, const Value& sources,
                const std::optional<std::string>& staging) {
  Value doc = Value::object();
  doc["version"] = INDEX_VERSION;
  doc["sources"] = sources.is_object() ? sources : Value::object();
  json::write_state_file(index_path(project, axis, staging), doc);
}

std::string record_source(const std::string& project, const std::string& axis, const stdfs::path& src_path,
                          std::int64_t file_count, const std::optional<std::string>& staging) {
  const fs::FileLock lock(lock_path(project, axis, staging));
  return record_source_held(project, axis, src_path, file_count, staging);
}

std::string record_source_held(const std::string& project, const std::string& axis, const stdfs::path& src_path,
                               std::int64_t file_count, const std::optional<std::string>& staging) {
  std::string key = source_key(src_path);
  Value sources = load_index(project, axis, staging);
  Value record = Value::object();
  record["path"] = recorded_location(src_path);
  record["last_convert"] = utc_timestamp();
  record["file_count"] = file_count;
  sources[key] = std::move(record);
  save_index(project, axis, sources, staging);
  return key;
}

void drop_source(const std::string& project, const std::string& axis, const std::string& key) {
  const fs::FileLock lock(lock_path(project, axis));
  Value sources = load_index(project, axis);
  if (!sources.contains(key)) return;
  sources.erase(key);
  save_index(project, axis, sources);
}

std::set<std::string> known_keys(const std::string& project, const std::string& axis) {
  std::set<std::string> keys;
  Value sources = load_index(project, axis);
  for (auto it = sources.begin(); it != sources.end(); ++it) keys.insert(it.key());
  return keys;
}

std::function<bool(const stdfs::path&)> staged_path_filter(const stdfs::path& axis_root,
                                                           const std::set<std::string>& keys) {
  // Both sides in normal form, so a root spelt "/w/./st/" and the walk's "/w/st/..." agree;
  // otherwise every staged file would look foreign and be pruned.
  std::vector<std::string> root_parts;
  for (const auto& part : paths::normalise(axis_root)) {
    if (!part.empty()) root_parts.push_back(part.string());
  }
  return [root_parts, keys](const stdfs::path& path) {
    // A path without ".." is in normal form once its empty and "." components are left out,
    // which needs no look at the file system; it is split as text, for it is asked of every file
    // of a run.
    std::vector<std::string_view> text_parts;
    bool dotdot = false;
    const std::string_view whole = path.native();
    // The root folder is a component of its own, as in a path's iteration.
    if (whole.starts_with('/')) text_parts.push_back("/");
    for (std::size_t start = 0; start <= whole.size() && !dotdot;) {
      std::size_t end = whole.find('/', start);
      if (end == std::string_view::npos) end = whole.size();
      const std::string_view part = whole.substr(start, end - start);
      dotdot = part == "..";
      if (!part.empty() && part != ".") text_parts.push_back(part);
      start = end + 1;
    }
    std::vector<std::string> parts;
    if (dotdot) {
      for (const auto& part : paths::normalise(path)) {
        if (!part.empty()) parts.push_back(part.string());
      }
      text_parts.assign(parts.begin(), parts.end());
    }
    if (text_parts.size() < root_parts.size() + 2) return false;
    if (!std::equal(root_parts.begin(), root_parts.end(), text_parts.begin())) return false;
    return keys.count(std::string(text_parts[root_parts.size()])) > 0;
  };
}

std::vector<stdfs::path> orphan_paths(const stdfs::path& axis_root, const std::set<std::string>& keys) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  if (!stdfs::is_directory(axis_root, ec)) return out;
  for (const auto& entry : stdfs::directory_iterator(axis_root)) {
    std::string name = entry.path().filename().string();
    bool regular = stdfs::is_regular_file(entry.path(), ec);
    if (regular || !keys.count(name)) out.push_back(axis_root / name);
  }
  std::sort(out.begin(), out.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

std::int64_t count_files(const stdfs::path& root) {
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return 0;
  std::int64_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (stdfs::is_regular_file(it->path(), ec)) ++n;
  }
  return n;
}

}  // namespace kesto::preingest::source_index
