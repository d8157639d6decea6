#pragma once

// The staging tree partitioned by source: every source folder converted into an axis of a
// project gets its own subtree <staging root>/<project>/<axis>/<key>/, named by a stable source
// key, and a source index <staging root>/<project>/<axis>.sources.json records which key came
// from which folder. The ingest reads only files under registered subtrees; anything else under
// the axis folder is an orphan, reported and skipped.
//
// A source folder inside the Kesto home is recorded relative to the home, so that a copied or
// moved home names its own folders; a folder outside it by its absolute path.
//
// Stateless: every operation reads or writes the index afresh. A change of the index holds the
// axis's lock (lock_path) from its read to its write, so two conversions of one axis at the same
// moment both stay registered; a reader that must see the list unchanged while it works holds
// the same lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/value.hpp"

namespace kesto::preingest::source_index {

inline constexpr std::size_t SLUG_MAX = 24;
inline constexpr std::size_t DIGEST_LEN = 8;
inline constexpr int INDEX_VERSION = 1;

// The folder as its key sees it: "~" expanded, absolute, links followed, "." and ".." removed;
// parts that do not exist stay as written.
std::filesystem::path resolve_source(const std::filesystem::path& src_path);

// "<slug>-<digest>": a slug of the resolved folder's leaf name (at most 24 of a-z, 0-9 and "-",
// "src" when nothing is left) and the first 8 hex digits of the SHA-256 of its resolved path.
std::string source_key(const std::filesystem::path& src_path);

// Here and below, `staging` is a staging root given in place of KESTO_STAGING_DIR (see
// paths::staging_root).
std::filesystem::path source_staging_dir(const std::string& project, const std::string& axis, const std::string& key,
                                         const std::optional<std::string>& staging = std::nullopt);
std::filesystem::path index_path(const std::string& project, const std::string& axis,
                                 const std::optional<std::string>& staging = std::nullopt);

// The file whose fs::FileLock guards the list of sources of an axis: the index itself.
std::filesystem::path lock_path(const std::string& project, const std::string& axis,
                                const std::optional<std::string>& staging = std::nullopt);

// The text a record holds for a folder: its path relative to the Kesto home when it lies inside
// it, else the absolute path with links resolved (resolve_source).
std::string recorded_location(const std::filesystem::path& folder);

// The folder a recorded text names: a relative text below the Kesto home, else the text.
std::filesystem::path recorded_folder(const std::string& text);

// One registered source of an axis.
struct RegisteredSource {
  std::string key;
  std::filesystem::path folder;  // absolute; empty when the record names none
};

// The sources the index registers, by key.
std::vector<RegisteredSource> registered_sources(const std::string& project, const std::string& axis);

// The index's map from key to record; empty for a missing, unreadable (with a warning on
// "kesto"), other-version or wrongly shaped file.
Value load_index(const std::string& project, const std::string& axis,
                 const std::optional<std::string>& staging = std::nullopt);

// Whether the index exists and reads as a version-1 index with a map of sources.
bool index_usable(const std::string& project, const std::string& axis);

// Writes {"sources": sources, "version": 1} as the index. Errors reach the caller.
void save_index(const std::string& project, const std::string& axis, const Value& sources,
                const std::optional<std::string>& staging = std::nullopt);

// Registers or refreshes a source's record ({file_count, last_convert, path}) under the axis's
// lock and returns its key.
std::string record_source(const std::string& project, const std::string& axis, const std::filesystem::path& src_path,
                          std::int64_t file_count, const std::optional<std::string>& staging = std::nullopt);

// As record_source, for a caller that holds the axis's lock already.
std::string record_source_held(const std::string& project, const std::string& axis,
                               const std::filesystem::path& src_path, std::int64_t file_count,
                               const std::optional<std::string>& staging = std::nullopt);

// Removes the record of a key, when there is one, under the axis's lock.
void drop_source(const std::string& project, const std::string& axis, const std::string& key);

std::set<std::string> known_keys(const std::string& project, const std::string& axis);

// A predicate that accepts exactly the paths below axis_root/<key>/ for one of the keys,
// compared component by component in normal form (paths::normalise: "." components, repeated
// and trailing separators make no difference); it resolves no link, and touches the file
// system only for a path with ".." in it.
std::function<bool(const std::filesystem::path&)> staged_path_filter(const std::filesystem::path& axis_root,
                                                                     const std::set<std::string>& keys);

// The entries directly under axis_root that belong to no registered source (regular files
// always; anything else whose name is not a key), sorted by name.
std::vector<std::filesystem::path> orphan_paths(const std::filesystem::path& axis_root,
                                                const std::set<std::string>& keys);

// The regular files at any depth under root (links to files count; linked folders are not
// entered); 0 when root is no folder.
std::int64_t count_files(const std::filesystem::path& root);

}  // namespace kesto::preingest::source_index
