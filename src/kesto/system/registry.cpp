#include "kesto/system/registry.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "kesto/core/clock.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"
#include "kesto/stores/vector_engine.hpp"

namespace kesto::system {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kRegistryFilename = "projects.json";
constexpr int kRegistryVersion = 1;
// A registry nests four levels deep; a far deeper text is no registry.
constexpr int kMaxRegistryDepth = 32;

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

bool follows_slug_rule(std::string_view text) {
  static const Regex slug("[a-z][a-z0-9-]{0,31}");
  return slug.full_match(text);
}

bool is_digits(std::string_view text, std::size_t min_len, std::size_t max_len) {
  if (text.size() < min_len || text.size() > max_len) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string not_registered(std::string_view slug) {
  return "Project " + quote(slug) + " not registered.";
}

// Ids that the data of the store still uses, registered or not: the leading three digits of
// the vector database's table names ("<id>_<env>_<axis>_chunks") and the three-digit folders
// of the graph base.
std::set<long> ids_in_store(const stdfs::path& persist_dir, const stdfs::path& graph_base) {
  std::set<long> ids;
  auto add = [&](std::string_view name) {
    if (name.size() >= 3 && is_digits(name.substr(0, 3), 3, 3) && (name.size() == 3 || name[3] == '_')) {
      ids.insert(std::stol(std::string(name.substr(0, 3))));
    }
  };
  if (fs::is_regular_file(persist_dir / stores::vectordb::kDatabaseFileName)) {
    stores::vectordb::Database db(persist_dir, stores::vectordb::OpenMode::existing);
    for (const auto& table : db.table_names()) add(table);
  }
  std::error_code ec;
  for (stdfs::directory_iterator it(graph_base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && it->path().filename().string().size() == 3) add(it->path().filename().string());
  }
  return ids;
}

// The environments of every project id that names a table of the store's vector database
// ("<id>_<env>_<axis>..."), the environments sorted.
std::map<std::string, std::vector<std::string>> collection_ids(const stdfs::path& persist_dir) {
  std::map<std::string, std::vector<std::string>> ids;
  if (!fs::is_regular_file(persist_dir / stores::vectordb::kDatabaseFileName)) return ids;
  stores::vectordb::Database db(persist_dir, stores::vectordb::OpenMode::existing);
  for (const auto& table : db.table_names()) {
    if (table.size() < 5 || !is_digits(std::string_view(table).substr(0, 3), 3, 3) || table[3] != '_') continue;
    const std::size_t end = table.find('_', 4);
    if (end == std::string::npos) continue;
    const std::string env = table.substr(4, end - 4);
    if (!follows_slug_rule(env)) continue;
    auto& envs = ids[table.substr(0, 3)];
    if (std::find(envs.begin(), envs.end(), env) == envs.end()) envs.push_back(env);
  }
  for (auto& [id, envs] : ids) std::sort(envs.begin(), envs.end());
  return ids;
}

// A member read as text: texts as they are, numbers in decimal, anything else in printed form.
std::string as_text(const Value& v) {
  return v.is_string() ? v.get<std::string>() : repr(v);
}

}  // namespace

std::string validate_slug(std::string_view slug) {
  if (!follows_slug_rule(slug)) {
    throw RegistryError("Invalid project slug " + quote(slug) + ": must match " + SLUG_PATTERN +
                        " (lowercase, start with a letter, max 32 chars, [a-z0-9-] only).");
  }
  return std::string(slug);
}

std::string validate_environment(std::string_view environment) {
  if (!follows_slug_rule(environment)) {
    std::string standard;
    for (std::size_t i = 0; i < STANDARD_ENVIRONMENTS.size(); ++i) {
      if (i) standard += ", ";
      standard += quote(STANDARD_ENVIRONMENTS[i]);
    }
    throw RegistryError("Invalid environment " + quote(environment) + ": must match " + SLUG_PATTERN +
                        " (lowercase, start with a letter, max 32 chars, [a-z0-9-] only). Standard environments: (" +
                        standard + ").");
  }
  return std::string(environment);
}

std::string collection_name(std::string_view project_id, std::string_view env, std::string_view axis) {
  if (!is_digits(project_id, 3, 3)) {
    throw RegistryError("Invalid project_id " + quote(project_id) + ": must be 3 digits.");
  }
  validate_environment(env);
  static const Regex axis_rule("[a-z_]+");
  if (!axis_rule.full_match(axis)) {
    throw RegistryError("Invalid axis " + quote(axis) + ": must be lowercase letters/underscore.");
  }
  return std::string(project_id) + "_" + std::string(env) + "_" + std::string(axis);
}

std::string default_slug() {
  return "demo-project";
}

void ProjectRecord::add_environment(const std::string& environment) {
  if (std::find(environments.begin(), environments.end(), environment) == environments.end()) {
    environments.push_back(environment);
  }
}

ProjectRegistry::ProjectRegistry(std::filesystem::path persist_dir)
    : persist_dir_(std::move(persist_dir)), path_(persist_dir_ / kRegistryFilename) {}

ProjectRegistry& ProjectRegistry::load() {
  if (!fs::is_regular_file(path_)) return *this;
  return load_text(fs::read_utf8(path_));
}

ProjectRegistry& ProjectRegistry::load_text(std::string_view content) {
  if (!text::is_valid_utf8(content)) throw RegistryError("projects.json is corrupted: the text is not UTF-8");
  Value doc;
  try {
    doc = json::parse(content, kMaxRegistryDepth);
  } catch (const ValueError& e) {
    std::string detail = e.what();
    if (detail.rfind("invalid JSON: ", 0) == 0) detail = detail.substr(14);
    std::throw_with_nested(RegistryError("projects.json is corrupted: " + detail));
  }
  Value version = doc.is_object() && doc.contains("version") ? doc["version"] : Value();
  if (!value_equal(version, Value(kRegistryVersion))) {
    throw RegistryError("projects.json version mismatch: expected 1, got " + repr(version));
  }
  Value projects = doc.contains("projects") ? doc["projects"] : Value();
  if (!is_truthy(projects)) projects = Value::object();
  if (!projects.is_object()) throw RegistryError("projects.json: `projects` must be an object.");

  for (auto it = projects.begin(); it != projects.end(); ++it) {
    validate_slug(it.key());
    const Value& entry = it.value();
    if (!entry.is_object()) throw TypeError("projects.json: project " + quote(it.key()) + " is not an object");
    if (!entry.contains("id")) throw KeyError("'id'");
    ProjectRecord record;
    record.id = as_text(entry["id"]);
    // Ids become parts of collection names and folder paths, so only digits may pass.
    if (!is_digits(record.id, 1, 3)) {
      throw RegistryError("projects.json: project " + quote(it.key()) + " has an invalid id " + quote(record.id) +
                          ": must be 3 digits.");
    }
    record.slug = it.key();
    record.created = entry.contains("created") ? as_text(entry["created"]) : "";
    if (entry.contains("environments") && is_truthy(entry["environments"])) {
      const Value& envs = entry["environments"];
      if (!envs.is_array()) throw TypeError("projects.json: environments of " + quote(it.key()) + " must be a list");
      for (const auto& env : envs) record.environments.push_back(as_text(env));
    }
    record.description = entry.contains("description") ? as_text(entry["description"]) : "";
    for (const auto& env : record.environments) validate_environment(env);
    projects_[record.slug] = std::move(record);
  }
  return *this;
}

void ProjectRegistry::save() {
  if (!dirty_) return;
  std::lock_guard<std::mutex> lock(registry_lock());
  fs::FileLock file_lock(path_);
  write_file();
}

// The caller holds both locks.
void ProjectRegistry::write_file() {
  Value doc = Value::object();
  Value projects = Value::object();
  for (const auto& [slug, record] : projects_) {
    Value entry = Value::object();
    entry["id"] = record.id;
    entry["created"] = record.created;
    entry["environments"] = record.environments;
    entry["description"] = record.description;
    projects[slug] = std::move(entry);
  }
  doc["version"] = kRegistryVersion;
  doc["projects"] = std::move(projects);
  json::write_state_file(path_, doc);
  dirty_ = false;
}

std::vector<ProjectRecord*> ProjectRegistry::projects() {
  std::vector<ProjectRecord*> out;
  for (auto& [slug, record] : projects_) out.push_back(&record);
  return out;
}

ProjectRecord* ProjectRegistry::get(std::string_view slug) {
  validate_slug(slug);
  auto it = projects_.find(std::string(slug));
  return it == projects_.end() ? nullptr : &it->second;
}

bool ProjectRegistry::contains(std::string_view slug) const {
  return projects_.count(std::string(slug)) > 0;
}

std::string ProjectRegistry::next_id(const stdfs::path& graph_base) const {
  std::set<long> used = ids_in_store(persist_dir_, graph_base);
  for (const auto& [slug, record] : projects_) {
    try {
      used.insert(std::stol(record.id));
    } catch (const std::exception&) {
      throw ValueError("not a whole number: " + quote(record.id));
    }
  }
  for (long n = 1; n <= 999; ++n) {
    if (!used.count(n)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%03ld", n);
      return buf;
    }
  }
  throw RegistryError("Project ID space exhausted (000-999). Drop unused projects.");
}

ProjectRecord& ProjectRegistry::ensure(std::string_view slug, const std::string& description) {
  validate_slug(slug);
  std::lock_guard<std::mutex> lock(registry_lock());
  return ensure_locked(slug, description, persist_dir_ / "graph");
}

// The caller holds the process lock.
ProjectRecord& ProjectRegistry::ensure_locked(std::string_view slug, const std::string& description,
                                              const stdfs::path& graph_base) {
  std::string key(slug);
  if (auto it = projects_.find(key); it != projects_.end()) return it->second;
  ProjectRecord record{next_id(graph_base), key, utc_timestamp(), {}, description};
  dirty_ = true;
  return projects_[key] = std::move(record);
}

std::pair<ProjectRecord*, bool> ProjectRegistry::register_project(std::string_view slug, std::string_view environment,
                                                                  const stdfs::path& graph_base) {
  validate_slug(slug);
  validate_environment(environment);
  std::lock_guard<std::mutex> lock(registry_lock());
  fs::FileLock file_lock(path_);
  // Another process may have changed the file since this registry read it.
  ProjectRegistry fresh(persist_dir_);
  const bool lost = !fs::is_regular_file(path_);
  fresh.load();
  const bool is_new = !fresh.contains(slug);
  if (lost && is_new) {
    // The collections outlive a lost registry under their projects' ids, and nothing tells
    // which id was this slug's: registering it now would hide its data behind a fresh id.
    const auto orphans = collection_ids(persist_dir_);
    if (!orphans.empty()) {
      std::string listed;
      for (const auto& [id, envs] : orphans) {
        ProjectRecord record{id, "recovered-" + id, utc_timestamp(), envs, "rebuilt from the store's collections"};
        if (!listed.empty()) listed += ", ";
        listed += record.slug + " (" + text::join(envs, ", ") + ")";
        fresh.projects_[record.slug] = std::move(record);
      }
      fresh.write_file();
      for (auto& [key, value] : fresh.projects_) projects_[key] = value;
      throw RegistryError(
          path_.string() + " was missing while the store holds collections of " + std::to_string(orphans.size()) +
          " project(s); it has been rebuilt from them as " + listed + ". If " + quote(slug) +
          " is one of them, give it its name back (kesto-admin rename-project " + "recovered-<id> " +
          std::string(slug) + ") or restore the file from a backup, then run again; run again as it is to register " +
          quote(slug) + " as a new project.");
    }
  }
  ProjectRecord& record = fresh.ensure_locked(slug, "", graph_base);
  auto& envs = record.environments;
  if (std::find(envs.begin(), envs.end(), environment) == envs.end()) {
    envs.emplace_back(environment);
    std::sort(envs.begin(), envs.end());
    fresh.dirty_ = true;
  }
  if (fresh.dirty_) fresh.write_file();
  for (auto& [key, value] : fresh.projects_) projects_[key] = value;
  return {&projects_.at(std::string(slug)), is_new};
}

ProjectRecord& ProjectRegistry::add_environment(std::string_view slug, std::string_view environment) {
  validate_slug(slug);
  validate_environment(environment);
  std::lock_guard<std::mutex> lock(registry_lock());
  auto it = projects_.find(std::string(slug));
  if (it == projects_.end()) throw RegistryError(not_registered(slug));
  auto& envs = it->second.environments;
  if (std::find(envs.begin(), envs.end(), environment) == envs.end()) {
    envs.emplace_back(environment);
    std::sort(envs.begin(), envs.end());
    dirty_ = true;
  }
  return it->second;
}

ProjectRecord& ProjectRegistry::rename(std::string_view old_slug, std::string_view new_slug) {
  validate_slug(old_slug);
  validate_slug(new_slug);
  std::lock_guard<std::mutex> lock(registry_lock());
  auto it = projects_.find(std::string(old_slug));
  if (it == projects_.end()) throw RegistryError(not_registered(old_slug));
  if (projects_.count(std::string(new_slug))) {
    throw RegistryError("Project " + quote(new_slug) + " already exists.");
  }
  ProjectRecord record = std::move(it->second);
  projects_.erase(it);
  record.slug = std::string(new_slug);
  dirty_ = true;
  return projects_[record.slug] = std::move(record);
}

ProjectRecord ProjectRegistry::drop(std::string_view slug) {
  validate_slug(slug);
  std::lock_guard<std::mutex> lock(registry_lock());
  auto it = projects_.find(std::string(slug));
  if (it == projects_.end()) throw RegistryError(not_registered(slug));
  ProjectRecord record = std::move(it->second);
  projects_.erase(it);
  dirty_ = true;
  return record;
}

ProjectRegistry open_registry(const std::filesystem::path& persist_dir) {
  ProjectRegistry registry(persist_dir);
  registry.load();
  return registry;
}

args::Value slug_argument(const std::string& text) {
  try {
    return validate_slug(text);
  } catch (const std::exception& e) {
    throw args::ArgumentTypeError(e.what());
  }
}

args::Value environment_argument(const std::string& text) {
  try {
    return validate_environment(text);
  } catch (const std::exception& e) {
    throw args::ArgumentTypeError(e.what());
  }
}

}  // namespace kesto::system
