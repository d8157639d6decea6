#pragma once

// The code loader: turns a local source tree into documents for the code axis, one per source
// file of a supported language. A document's id is the file's path relative to the root in
// POSIX form, its text the file's content, and its metadata `kind` ("code"), `language`,
// `path`, `ext` and `loc`.
//
// The loader writes nothing and logs nothing. Walks and reads share only the constant tables
// below, so they may run on several threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/ingestion/corpus_walk.hpp"

namespace kesto::ingestion {

// Lower-case file suffix (with its dot) to language label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 21> EXTENSION_LANGUAGE{{
    {".cs", "csharp"},     {".ts", "typescript"}, {".tsx", "typescript"}, {".js", "javascript"}, {".jsx", "javascript"},
    {".py", "python"},     {".java", "java"},     {".cbl", "cobol"},      {".cob", "cobol"},     {".cpy", "cobol"},
    {".cobol", "cobol"},   {".html", "html"},     {".htm", "html"},       {".razor", "html"},    {".cshtml", "html"},
    {".css", "css"},       {".scss", "css"},      {".sass", "css"},       {".less", "css"},      {".vue", "vue"},
    {".svelte", "svelte"},
}};

// Folder names (compared case-sensitively) whose content is never ingested.
inline constexpr std::array<std::string_view, 29> EXCLUDE_DIRS{
    ".cache", ".vite",     "coverage",     ".vscode-test", "out",           "Migrations", "worktrees", "__pycache__",
    "venv",   ".turbo",    "htmlcov",      ".venv-test",   ".angular",      ".vscode",    "obj",       ".git",
    ".nuxt",  "benchmark", "node_modules", "migrations",   ".parcel-cache", ".idea",      ".vs",       "dist",
    ".venv",  "wwwroot",   "bin",          ".next",        "build"};

// Endings of generated, minified, declaration and test files, compared with the lower-cased
// file name.
inline constexpr std::array<std::string_view, 9> EXCLUDE_SUFFIXES{
    ".designer.cs", ".g.cs", ".g.i.cs", ".generated.cs", ".min.js", ".min.ts", ".d.ts", ".spec.ts", ".test.ts"};

// The largest file, in bytes, that is ingested.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 400000;

// The language label of the path's last component by its lower-cased suffix, or no value.
// Touches nothing on disk.
std::optional<std::string> language_for(const std::filesystem::path& path);

// The source files below `source_dir` that are ingested, in component order: regular files
// (a link counts as its target, when that target is a regular file inside the tree and not itself
// read under its own name, see code_detail::inner_links), of a
// supported language, outside excluded folders, without an excluded ending, and at most
// MAX_FILE_BYTES large. Links to folders are not entered. Lazy: the first request lists and
// sorts the tree and throws FileNotFoundError "code source not found: <source_dir>" when
// `source_dir` is no folder; each later request tests entries until one passes.
PathSequence iter_code_files(const std::filesystem::path& source_dir);

// One file as a code document, or no value when it cannot be read, is not strict UTF-8, or is
// refused with DocumentSkipped (over the document cap, or binary: logged with its name)
// (a leading byte-order mark is dropped; CR LF and lone CR become LF). Throws ValueError when
// `path` does not lie below `root` (compared lexically).
std::optional<Document> parse_code(const std::filesystem::path& path, const std::filesystem::path& root);

// parse_code with the two failures told apart: throws the read's OSError kinds when the file
// cannot be read (missing, a folder, access denied), DocumentSkipped when it is over the
// document cap or binary, and gives no value only when its bytes are not strict UTF-8. Callers that record skipped
// files use it to retry only the unreadable ones.
std::optional<Document> parse_code_checked(const std::filesystem::path& path, const std::filesystem::path& root);

// The files of a tree that iter_code_files leaves out, by reason, so that a run can say what it
// did not read.
struct CodeTreeSkips {
  // Files of no supported language, by lower-cased extension ("" for a name without one).
  std::map<std::string, std::size_t> by_extension;
  // Files of a supported language over MAX_FILE_BYTES, by path relative to the tree, in order.
  std::vector<std::string> oversized;
  // Files of a supported language whose ending marks them generated, minified or tests.
  std::size_t excluded_endings = 0;
  // Links that lead out of the tree or to no regular file, and other special entries.
  std::size_t not_regular = 0;
  // Links to another file of the tree that is read under its own name, so that it is stored once.
  std::size_t inner_links = 0;
  // Files of a supported language that hold nothing but white space (an empty __init__.py),
  // which give no document, by path relative to the tree, in order.
  std::vector<std::string> empty;
  // Excluded folders met (not entered, so their files are not counted), by path relative to
  // the tree, in order.
  std::vector<std::string> excluded_folders;

  // The number of files told apart above (excluded folders not counted).
  std::size_t files() const;
};

// What iter_code_files(source_dir) leaves out. Nothing for a source that is no folder.
CodeTreeSkips survey_code_tree(const std::filesystem::path& source_dir);

// parse_code of each path of iter_code_files, leaving out files that give no document and
// documents whose text is blank; one file is read per request.
DocumentSequence iter_code_docs(const std::filesystem::path& source_dir);

// Every document of iter_code_docs, in order.
std::vector<Document> load_code(const std::filesystem::path& source_dir);

namespace code_detail {

// Whether a path relative to the root lies in an excluded folder or has an excluded ending.
bool is_excluded(std::string_view rel);

// The relative paths of the links among `entries` (list_tree of `source_dir`, whose real path is
// `real_root`) that lead to another entry the code walk reads under its own name.
std::set<std::string> inner_links(const std::filesystem::path& source_dir, const std::filesystem::path& real_root,
                                  const std::vector<TreeEntry>& entries);

}  // namespace code_detail

}  // namespace kesto::ingestion
