#pragma once

// The staging tree's conversion side: the walk that converts one source folder into its subtree,
// the places of the tree that are not source subtrees, and the staging manifest, a JSON file per
// source with the SHA-256 of every Markdown file staged for it
// (<staging root>/<project>/<axis>.<key>.manifest.json, beside the axis folder).
//
// Messages go to the logger "kesto". Stateless; nothing guards two runs on one source.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kesto/core/value.hpp"
#include "kesto/preingest/report.hpp"

namespace kesto::preingest {

// Folder names whose files are never converted, compared whole and case-sensitively.
const std::set<std::string>& excluded_dirs();
// Files without an extension handed to the converter: these lower-cased names, and names that
// begin with ADR_PREFIX.
const std::set<std::string>& ext_less_names();
inline constexpr const char* ADR_PREFIX = "adr-";
// Larger files are passed over; a file of exactly this size is converted. The default of the
// setting document_tools::MAX_BYTES_ENV, which the walk reads once per run.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 20u * 1024u * 1024u;
// The skip reason of a symbolic link whose target lies outside the source folder.
inline constexpr const char* LINK_OUTSIDE_REASON = "links to a file outside the source folder";

bool is_ext_less_allowed(const std::filesystem::path& path);

// <staging root>/<project>/<axis>; creates nothing. Here and below, `staging` is a staging root
// given in place of KESTO_STAGING_DIR (see paths::staging_root).
std::filesystem::path axis_staging_dir(const std::string& project, const std::string& axis,
                                       const std::optional<std::string>& staging = std::nullopt);

// The axis folder, or with a source that source's subtree; created (with parents) first.
std::filesystem::path default_staging_dir(const std::string& project, const std::string& axis,
                                          const std::optional<std::filesystem::path>& source = std::nullopt);

// <staging root>/<project>/<axis>.<key>.manifest.json, or <axis>.manifest.json without a key
// (absent or empty). Creates nothing.
std::filesystem::path staging_manifest_path(const std::string& project, const std::string& axis,
                                            const std::string& key = "",
                                            const std::optional<std::string>& staging = std::nullopt);

// Digests every file whose name ends in ".md" below staging_dir (case-sensitive; linked folders
// not entered), writes {"files": {relative path: sha256}, "version": 1} at manifest_path (sorted
// keys, two-space indent, ASCII only, no final line feed; parent created) and returns the map.
// Errors reach the caller.
Value save_staging_manifest(const std::filesystem::path& manifest_path, const std::filesystem::path& staging_dir);

// As save_staging_manifest, from digests already known (relative path -> SHA-256), such as a
// clean run's StagingReport::staged_digests. A manifest that already holds exactly this text is
// left as it is.
void save_staging_manifest(const std::filesystem::path& manifest_path,
                           const std::map<std::string, std::string>& digests);

// The manifest's "files" map; empty for a missing file, for a wrongly shaped or other-version
// one, and (with the warning "staging manifest unreadable at %s — treating as empty") for one
// that cannot be read or parsed. Never throws.
Value load_staging_manifest(const std::filesystem::path& manifest_path);

// Whether convert_directory would convert at least one file of source_dir (false for a
// folder that does not exist). Reads only the tree's listing and the files' sizes, and the
// first bytes of files without a suffix.
bool stages_any_file(const std::filesystem::path& source_dir);

// Converts every eligible file below source_dir into staging_dir (its relative path with the
// extension replaced by ".md", or ".md" added) and returns the run's report, its paths as given.
// With clean, staging_dir ends holding exactly this run's files, as if it had been removed
// first: everything else below it is removed (links as links), and a staged file that already
// holds the Markdown this run would write is left as it is, so a run over an unchanged source
// writes nothing. The files a run writes are made durable together at its end (one flush of
// the file system), never one by one. Throws FileNotFoundError "source directory not
// found: <dir>" when source_dir is no folder (nothing touched), and lets the ImportError of a
// missing document tool end the walk; any other error of one file lands in the report's errors.
// Two sources that map to one staged path both stay in the report, the later one's Markdown
// kept, and a warning names both. A symbolic link whose target lies outside the real source
// folder is never read: it is skipped with a warning naming it. Files passed over for their size
// or for such a link carry their reason in the report's skip_reasons. Conversions into one
// staging_dir wait for each other (a lock on "<parent of staging_dir>.<its name>.convert.lock"),
// so that none cleans a folder another is filling.
//
// With a record_path, the conversion record there (conversion_record.hpp) says what earlier runs
// made of each source file: a file whose status is unchanged, or whose bytes are, is not
// converted again when its staged copy still holds what was written; its outcome comes from the
// record, and the report's `converted` does not count it. The record is replaced at the end of a
// run that changed it, after the staged files were flushed; a run stopped before leaves the
// previous one, which the next run corrects.
StagingReport convert_directory(const std::filesystem::path& source_dir, const std::filesystem::path& staging_dir,
                                bool clean = false,
                                const std::optional<std::filesystem::path>& record_path = std::nullopt);

}  // namespace kesto::preingest
