#pragma once

// The DevOps work-item loader: reads a folder mirror of a DevOps board (one Markdown file with
// YAML front matter per work item) into documents for the devops axis. The text is a short
// header of the item's id, title, type, state, parent and assignee above the body; the metadata
// holds every front-matter key in its order (plus `source_file` when absent), flattened to
// null, booleans, numbers and text. The board's vocabulary passes through unchanged.
//
// Nothing is logged and nothing is caught. Everything runs on the caller's thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kesto/core/models.hpp"
#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/ingestion/front_matter.hpp"

namespace kesto::ingestion {

// The paths of the files named "*.md" (lower case) below `source_dir` at any depth, hidden
// ones included, that `path_filter` (when given, called once per file before the first path is
// handed out) keeps, in component order. Only regular files are listed; a link counts when its
// target is a regular file inside the tree. Lazy: at the first request it throws
// FileNotFoundError "devops source not found: <source_dir>" when `source_dir` is no folder, or
// the filter's error.
PathSequence iter_devops_files(const std::filesystem::path& source_dir, PathFilter path_filter = {});

// One work-item file; `root` is the folder its id and `source_file` are relative to.
// Throws the read's OSError kinds, DocumentSkipped for a file over the document cap or binary,
// UnicodeDecodeError, YamlError for malformed front matter, and ValueError when `path` is not below `root`.
Document parse_devops(const std::filesystem::path& path, const std::filesystem::path& root);

// parse_devops of every path of iter_devops_files, with `source_dir` as the root. A file
// refused with DocumentSkipped is left out with a warning naming it; any other first failure
// ends the load and nothing is returned.
std::vector<Document> load_devops(const std::filesystem::path& source_dir, PathFilter path_filter = {});

// The id parse_devops gives the file (the front-matter `id` in text form when set, else the
// relative path), for manifests that must name the file's stored chunks. Throws as
// parse_devops.
std::string devops_doc_id(const std::filesystem::path& path, const std::filesystem::path& root);

namespace devops_detail {

// The front-matter map (empty when there is none, or when it is not set) and the body; a front
// matter that is not a map leaves the whole text as the body. Throws YamlError.
std::pair<YamlValue, std::string> split_frontmatter(const std::string& raw);

// The indexed text from the front-matter map (before flattening) and the body.
std::string render_indexed_text(const YamlValue& metadata, std::string_view body);

Metadata flatten_metadata(const YamlValue& metadata);

}  // namespace devops_detail

}  // namespace kesto::ingestion
