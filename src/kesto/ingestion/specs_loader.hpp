#pragma once

// The spec loader: reads a folder of spec Markdown files (user stories, ADRs, epics and
// free-form specs, each with optional YAML front matter) into documents for the specs axis.
//
// A document's id is its front-matter `id` in its text form when set, else its path relative
// to the root with "/" separators. Its metadata holds every front-matter key in written order,
// then `source_file`, `kind` and `lifecycle` when the front matter lacks them, the twelve
// template-section keys and `template_compliance`, flattened to null, booleans, numbers and
// text. Its text is a header of the title, epic and related ids above the body.
//
// Messages go to the logger "kesto". Everything runs on the caller's thread; nothing is
// shared but constant tables.

#include <filesystem>
#include <string>
#include <string_view>

#include "kesto/core/models.hpp"
#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/ingestion/front_matter.hpp"
#include "kesto/ingestion/sections.hpp"

namespace kesto::ingestion {

// Whether the path is a spec by its name: the suffix ".md" in any case; or no suffix and no
// zero byte among the first 8192 bytes (an unreadable file is no spec). The path need not
// exist; only a suffix-less name touches the disk.
bool is_spec_file(const std::filesystem::path& path);

// The spec files below `source_dir` at any depth, hidden ones included, that `path_filter`
// (when given) keeps: regular files (a link counts when its target is a regular file inside
// the tree), in the byte order of their relative paths ("a-b.md" < "a.md" < "a/x.md"). Links
// to folders are not entered. Lazy: at the first request it throws FileNotFoundError
// "specs source not found: <source_dir>" when `source_dir` is no folder, or the filter's error.
PathSequence iter_spec_files(const std::filesystem::path& source_dir, PathFilter path_filter = {});

// One spec file. `path` must lie below `root` (compared lexically), which the id,
// `source_file` and the inferred kind are relative to; in a staging tree (see kind_root) the
// kind is inferred below the source's own subtree. Bytes that are not UTF-8 are read as
// Latin-1. Malformed front matter logs "malformed YAML frontmatter — indexing body only: %s: %s"
// (the relative path, the reader's description) and the document is built from the body alone.
// Throws the read's OSError kinds, DocumentSkipped for a file over the document cap or binary,
// or ValueError when `path` is not below `root`.
Document parse_spec(const std::filesystem::path& path, const std::filesystem::path& root);

// The id parse_spec gives the file, found without building the document and without a word in
// the log: what cannot be read or parsed gets its relative path, and the parse that reads the
// document reports the problem once. Throws ValueError when `path` is not below `root`.
std::string spec_doc_id(const std::filesystem::path& path, const std::filesystem::path& root);

// parse_spec of each path of iter_spec_files, with `source_dir` as the root; one file is read
// per request. A file refused with DocumentSkipped is left out with a warning naming it; other
// errors as both.
DocumentSequence load_specs(const std::filesystem::path& source_dir, PathFilter path_filter = {});

namespace specs_detail {

// The folder below which the kind of the file at `path` is inferred: `root`, except in a staging
// tree of an axis (a folder with its source index "<folder>.sources.json" beside it), where each
// source's subtree "<root>/<key>" stands for the folder that was converted, so that
// "<key>/stories/US-1.md" is a story as "stories/US-1.md" is in the source.
std::filesystem::path kind_root(const std::filesystem::path& path, const std::filesystem::path& root);

// The name by which the user knows the file at `path` below `root`, for messages: in a staging
// tree of an axis (see kind_root), the source folder its index records for the file's key joined
// with the path below the key; otherwise the path relative to `root`. A key the index does not
// record keeps the relative path.
std::string shown_name(const std::filesystem::path& path, const std::filesystem::path& root);

// "epic", "story" or "adr" when the relative path starts with "epics/", "stories/" or
// "adrs/"; else "spec".
std::string infer_kind(const std::filesystem::path& path, const std::filesystem::path& root);

// The twelve template-section keys, in their fixed order, each with its section text or "".
std::vector<std::pair<std::string, std::string>> extract_template_sections(std::string_view body);

// "full", "partial" or "non-compliant" by how many keys that `kind` requires hold non-blank
// text in `sections` (a mapping); "n/a" for a kind without requirements.
std::string compute_compliance(std::string_view kind, const YamlValue& sections);

// The indexed text from the metadata (before flattening) and the body.
std::string render_indexed_text(const YamlValue& metadata, std::string_view body);

// The flattened metadata map, in the same key order.
Metadata flatten_metadata(const YamlValue& metadata);

}  // namespace specs_detail

}  // namespace kesto::ingestion
