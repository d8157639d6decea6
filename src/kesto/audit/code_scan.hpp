#pragma once

// Which files of a code tree mention a specification id, found by a plain text search for the
// id as a whole token, and how a declared file path is held inside the code root. The scan reads
// only files of common source and text extensions and passes over tool, cache and build folders;
// it is best-effort: what cannot be listed or read is skipped, never an error. Nothing outside
// the root is read: a link whose target leaves it is passed over. Files are read in pieces, up
// to a size cap, so a huge file costs no more memory than a small one. Stateless; any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::audit {

// The extensions (lower case, with the dot) whose files the scan reads.
inline constexpr std::array<std::string_view, 23> SCAN_EXTENSIONS{
    ".c",   ".cpp", ".cs", ".go", ".h",   ".hpp",   ".java", ".js", ".json", ".jsx",  ".kt", ".md",
    ".php", ".py",  ".rb", ".rs", ".sql", ".swift", ".toml", ".ts", ".tsx",  ".yaml", ".yml"};

// Folder names (compared whole and case-sensitively) whose subtrees the scan does not enter.
inline constexpr std::array<std::string_view, 13> SKIP_DIRS{
    ".cache",  ".git",        ".idea", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".venv",
    ".vscode", "__pycache__", "build", "dist",        "node_modules",  "venv"};

// What bounds one scan of a code tree.
struct ScanLimits {
  // A file larger than this is not read: the scan passes over it and the one-file check
  // answers false.
  std::uintmax_t max_file_bytes = 32ull * 1024 * 1024;
  // Folders the scan never enters wherever they appear below the root (Kesto's own store,
  // staging and home), compared after making them absolute with links resolved.
  std::vector<std::filesystem::path> excluded_dirs;
  // Checked between files and folders; once stopped, the scan throws CancelledScan.
  std::stop_token stop;
};

// The scan was stopped through ScanLimits::stop before it finished.
KESTO_ERROR_KIND(CancelledScan, RuntimeError);

// The extension of a file name: from its last dot on, when that dot is neither the first nor the
// last character of the name; else empty ("notes.", ".env" and "Makefile" have none).
std::string file_extension(std::string_view name);

// The files below root in walk order: a folder's files (in the order the file system lists them)
// before its sub-folders, each sub-folder depth first; SKIP_DIRS are pruned at every depth below
// root. A link to a folder below root is neither entered nor listed; a link to a file and a
// broken link are listed. Folders that cannot be listed are passed over with their subtrees.
std::vector<std::filesystem::path> walk_files(const std::filesystem::path& root);

// The paths, relative to root and written with "/", of the files below root with an extension
// of SCAN_EXTENSIONS (compared lower-cased) whose text holds spec_id as a whole token: the id
// literally and case-sensitively, with a word boundary on both sides, word characters being "_"
// and every Unicode letter and number. Text is UTF-8 with undecodable bytes dropped. Walk order,
// no duplicates. Empty for a root that is not a folder; files that are not regular (pipes,
// sockets, devices), cannot be read, are over the size cap or are links whose target lies
// outside root are skipped, and so is every folder of limits.excluded_dirs.
std::vector<std::string> scan_codebase_for_id(const std::filesystem::path& root, const std::string& spec_id,
                                              const ScanLimits& limits = {});

// For each of `spec_ids`, what scan_codebase_for_id(root, id) gives, found by one walk that reads
// each file once: an audit of many specs reads the tree once. An id given twice has one entry;
// every id given has one, empty for a root that is not a folder. Throws ValueError, before the
// walk, when an id cannot be searched for; CancelledScan when limits.stop is stopped.
std::map<std::string, std::vector<std::string>> scan_codebase_for_ids(const std::filesystem::path& root,
                                                                      const std::vector<std::string>& spec_ids,
                                                                      const ScanLimits& limits = {});

// Whether one file's text holds spec_id as a whole token, as the scan decides it, whatever its
// extension or folder; false when it is not a regular file, cannot be read or is larger than
// limits.max_file_bytes.
bool file_references_id(const std::filesystem::path& path, const std::string& spec_id, const ScanLimits& limits = {});

// A declared file path held inside the code root: `entry` joined to `root` (itself absolute with
// links resolved), with "." and ".." steps and links resolved, when the result still lies under
// root. No value for an absolute entry, and for one whose resolved path leaves root by ".." or
// through a link: such a file is never read.
std::optional<std::filesystem::path> resolve_under_root(const std::filesystem::path& root, const std::string& entry);

// The whole text of a regular file, decoded as UTF-8 with undecodable bytes dropped; no value
// when it is not a regular file (after following links), lies outside `inside` (when given) as
// opened, is larger than `max_bytes` or cannot be read. Checked and read through one
// descriptor (fs::read_checked). Line ends unchanged.
inline constexpr std::uintmax_t read_text_lossy_max_bytes = 16 * 1024 * 1024;
std::optional<std::string> read_text_lossy(const std::filesystem::path& path,
                                           const std::optional<std::filesystem::path>& inside = std::nullopt,
                                           std::uintmax_t max_bytes = read_text_lossy_max_bytes);

}  // namespace kesto::audit
