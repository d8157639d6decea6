#pragma once

// The bug loader: reads a folder of resolved-bug JSON files (one JSON object per file) into
// documents for the bugs axis, with a Markdown text of the title, symptom, root cause, fix,
// pattern tags and touched files, and thirteen metadata keys in a fixed order: `kind` ("bug"),
// `bug_id`, `title`, `severity`, `epic`, `status`, `related_spec`, `related_adr`,
// `related_pr`, `files_touched`, `pattern_tags`, `resolved`, `resolved_by`.
//
// Nothing is logged and nothing is caught. Everything runs on the caller's thread.

#include <filesystem>
#include <string>

#include "kesto/core/models.hpp"
#include "kesto/ingestion/corpus_walk.hpp"

namespace kesto::ingestion {

// The paths of the files named "*.json" (case-sensitive) below `source_dir` at any depth,
// hidden ones included, that `path_filter` (when given, called once per file before the first
// path is handed out) keeps, in component order ("a/z.json" < "a-b.json"). Only regular files
// are listed; a link counts when its target is a regular file inside the tree. Lazy: at the
// first request it throws FileNotFoundError "bugs source not found: <source_dir>" when
// `source_dir` is no folder, or the filter's error.
PathSequence iter_bug_files(const std::filesystem::path& source_dir, PathFilter path_filter = {});

// One bug file. Throws the read's OSError kinds, DocumentSkipped for a file over the document
// cap or binary, UnicodeDecodeError, ValueError for text that
// is not JSON, TypeError when the value is no object, when `title` is present but not text,
// or when `files_touched` or `pattern_tags` holds an item that is not text (or is neither a
// list, a text nor null).
Document parse_bug(const std::filesystem::path& path,
                   const std::optional<std::filesystem::path>& inside = std::nullopt);

// parse_bug of each path of iter_bug_files, one file per request; a file refused with
// DocumentSkipped is left out with a warning naming it; the sequence ends at any other first
// failure, after the documents of the earlier files.
DocumentSequence load_bugs(const std::filesystem::path& source_dir, PathFilter path_filter = {});

// The id parse_bug gives the file: its `id` in text form when set (not null, false, zero,
// empty text, list or map), else the file name without its last suffix. Throws as parse_bug
// for a file that cannot be read as a JSON object.
std::string bug_doc_id(const std::filesystem::path& path);

}  // namespace kesto::ingestion
