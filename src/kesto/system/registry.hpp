#pragma once

// The project registry: the file projects.json in the store directory, mapping every project's
// slug to a stable three-digit id and the environments it has been registered with, plus the
// slug checks and the collection-naming rule shared by every front end.
//
// Changes stay in memory until save(). All registry objects of the process share one lock,
// held by the changing operations and save; readers take none, so each user keeps a registry
// object of its own. Between processes, every write of projects.json holds the file's lock
// (fs::FileLock); register_project holds it across the whole read, change and write.
//
// A new project never gets an id that the store's data still uses: an id named by a table of
// the store directory's vector database or by a folder of the graph base is taken, registered
// or not, so a lost or emptied projects.json cannot hand a new project another one's data.
// Nor is a project registered afresh while projects.json is missing and the store holds
// collections: the registry is rebuilt from the collections' ids first (see register_project).

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/errors.hpp"

namespace kesto::system {

// The one error of the registry and of the slug, environment and collection-name checks.
class RegistryError : public RuntimeError {
 public:
  explicit RegistryError(const std::string& message) : RuntimeError(message) {}
  const char* kind() const noexcept override { return "RegistryError"; }
};

inline constexpr std::array<std::string_view, 4> STANDARD_ENVIRONMENTS{"dev", "col", "pre", "prd"};
inline constexpr const auto& ENVIRONMENTS = STANDARD_ENVIRONMENTS;
inline constexpr const char* SLUG_PATTERN = "^[a-z][a-z0-9-]{0,31}$";

// The text unchanged when it is a project slug (1 to 32 of a-z, 0-9 and "-", starting with a
// letter); RegistryError naming the rule otherwise.
std::string validate_slug(std::string_view slug);
// The same rule for an environment slug; the message lists the standard environments.
std::string validate_environment(std::string_view environment);

// The two checks as argument types of the command lines: a refused value becomes the parser's
// usage error, carrying the registry's message.
args::Value slug_argument(const std::string& text);
args::Value environment_argument(const std::string& text);
// "<project_id>_<env>_<axis>" after checking the id (three digits), the environment and the
// axis ([a-z_]+), in that order; RegistryError on the first that fails.
std::string collection_name(std::string_view project_id, std::string_view env, std::string_view axis);
// "demo-project".
std::string default_slug();

struct ProjectRecord {
  std::string id;
  std::string slug;
  std::string created;
  std::vector<std::string> environments;
  std::string description;

  // Appends the environment when missing, unchecked and unsorted.
  void add_environment(const std::string& environment);
};

class ProjectRegistry {
 public:
  explicit ProjectRegistry(std::filesystem::path persist_dir);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& persist_dir() const { return persist_dir_; }

  // Reads projects.json when it exists, adding its projects to those in memory (a slug in both
  // takes the file's record). RegistryError for a file that is not JSON, has another version, a
  // `projects` member of the wrong kind, an invalid slug, environment or id; KeyError for a
  // project without "id"; TypeError for a project that is not an object; decoding and read
  // errors pass through. Returns *this.
  ProjectRegistry& load();
  // As load, from the text of a projects.json rather than the file, which is not read: the check
  // that a registry from elsewhere passes before it may replace the file. RegistryError also for
  // text that is not UTF-8 or nests deeper than a registry does.
  ProjectRegistry& load_text(std::string_view text);

  // Writes the whole map when it has unsaved changes, replacing the file atomically.
  void save();

  // Every record, ascending by slug. The registry owns the records; pointers stay valid until
  // the record is dropped or renamed.
  std::vector<ProjectRecord*> projects();
  // The record of a slug, or null; RegistryError for an invalid slug.
  ProjectRecord* get(std::string_view slug);
  // The record of the slug, registered with the next free id when new: neither registered nor
  // used by the data in the store directory (its tables, its "graph" folder).
  ProjectRecord& ensure(std::string_view slug, const std::string& description = "");
  // Registers the project with the environment in projects.json as one change under the file's
  // lock, so that writers in other processes neither lose a project nor issue an id twice: the
  // file is read afresh into this registry, a new slug gets the next free id (neither
  // registered nor used by a table of the store or a folder of `graph_base`), the environment
  // is added, and the file is written when that changed anything. Returns the record and
  // whether the slug was new. Errors as load, ensure, add_environment and save; on an error
  // the file is unchanged. When projects.json does not exist but the store's vector database
  // holds collections, a new slug is not registered: the file is written with one record per
  // project id of those collections ("recovered-<id>", the environments their names carry) and
  // RegistryError names the file, the recovered records and how to give a record its slug
  // back; a later call finds the file and registers the slug as new.
  std::pair<ProjectRecord*, bool> register_project(std::string_view slug, std::string_view environment,
                                                   const std::filesystem::path& graph_base);
  // Adds the environment to a registered project (the list then sorted); RegistryError when the
  // project is not registered.
  ProjectRecord& add_environment(std::string_view slug, std::string_view environment);
  // Moves a record to a new slug; its id, environments and collections stay.
  ProjectRecord& rename(std::string_view old_slug, std::string_view new_slug);
  // Removes and returns a record.
  ProjectRecord drop(std::string_view slug);

  bool contains(std::string_view slug) const;
  std::size_t size() const { return projects_.size(); }

  // Marks the map as changed, for a caller that edits a record in place.
  void mark_dirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }

 private:
  std::string next_id(const std::filesystem::path& graph_base) const;
  ProjectRecord& ensure_locked(std::string_view slug, const std::string& description,
                               const std::filesystem::path& graph_base);
  void write_file();

  std::filesystem::path persist_dir_;
  std::filesystem::path path_;
  std::map<std::string, ProjectRecord> projects_;
  bool dirty_ = false;
};

// A registry of the store directory, already loaded; errors of load reach the caller.
ProjectRegistry open_registry(const std::filesystem::path& persist_dir);

}  // namespace kesto::system
