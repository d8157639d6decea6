#pragma once

// Ingest manifests: per collection, a record in the store directory of what the last completed
// ingest saw, and the planners that compare a source folder with it so that a re-ingest
// touches only new, changed and deleted files.
//
// Version 1 ("code_manifest_<collection>.json") maps a code file's relative path to its
// signature; version 2 ("md_manifest_<collection>.json") maps a staged file's relative path to
// {"doc_id": ..., "sig": ...}, and the version-2 manifest of one source folder
// ("md_manifest_<collection>.<scope>.json") also names that folder as "source"; so does the
// version-1 manifest of one code folder ("code_manifest_<collection>.<scope>.json"). A manifest
// written under a pipeline other than "default" names it as "pipeline", so that a run under
// another pipeline knows that its own table was not fed from this record. All are written
// with sorted keys, two-space indentation, ASCII only and no final newline, replacing the file
// atomically. A missing, unreadable or other-version manifest reads as empty, which makes the
// next plan a full re-ingest.
//
// Messages go to the logger "kesto.ingestion.manifest". Everything runs on the caller's thread
// and takes no lock: a caller that plans from a manifest and saves it holds the collection's
// fs::FileLock across both (the ingest command does), so concurrent runs lose no change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/value.hpp"
#include "kesto/ingestion/corpus_walk.hpp"

namespace kesto::ingestion {

// What an incremental ingest has to do.
struct IncrementalPlan {
  // Source files to ingest again: the source folder joined with each changed relative path.
  std::vector<std::filesystem::path> changed_paths;
  // Their document ids, in the same order.
  std::vector<std::string> changed_doc_ids;
  // Document ids of manifest entries whose file this scan did not find.
  std::vector<std::string> deleted_doc_ids;
  // The manifest to save after the ingest (a map from relative path to signature, or to an
  // entry map with "doc_id" and "sig").
  Value next_manifest = Value::object();
  // Number of files found by this scan.
  std::int64_t total_files = 0;
  // Files left out of the plan and of next_manifest because another file of the scan keeps the
  // same document id (staging plans only); the store keeps one document per id.
  std::vector<std::filesystem::path> duplicate_paths;
  // Files whose content this scan read to sign them (staging plans with content signatures);
  // the others kept the signature the signature cache held for their unchanged status.
  std::int64_t files_read = 0;

  // Nothing changed and nothing deleted.
  bool is_noop() const { return changed_paths.empty() && deleted_doc_ids.empty(); }
  // changed_doc_ids followed by deleted_doc_ids, duplicates kept: the ids whose stored chunks
  // go before the changed files are ingested again.
  std::vector<std::string> stale_doc_ids() const;
};

// The signature of one file. With `use_hash`: "h:" and the SHA-1 of its content, or "h:?" when
// it cannot be read. Otherwise "<size>:<mtime in ns>" from one status call (links followed),
// whose failure is thrown as an OSError kind.
std::string file_signature(const std::filesystem::path& path, bool use_hash = false);

// "code_manifest_" + collection + ".json".
std::string manifest_name(const std::string& collection);
// "md_manifest_" + collection + ".json".
std::string staging_manifest_name(const std::string& collection);

// The "files" map of a version-1 manifest, in file order; empty when the file is missing,
// not a JSON object, of another version or without a "files" map. A file that cannot be read
// or decoded, or is not JSON, is logged as
// "code manifest unreadable at %s — treating as empty (full re-ingest)" and reads as empty.
Value load_manifest(const std::filesystem::path& path);

// Writes {"files": files, "version": 1}, creating missing parent folders, replacing the file's
// content atomically (a reader sees the old or the new file); a non-empty `source` is recorded
// as "source", the folder the files were read from. Throws OSError kinds.
void save_manifest(const std::filesystem::path& path, const Value& files, const std::string& source = {});

// Who wrote a manifest: the source folder it describes (empty: not recorded) and the pipeline
// whose table the ingest fed (empty or "default": the default pipeline, which is not written).
struct ManifestOrigin {
  std::string source;
  std::string pipeline;
};

// The manifest of one code folder: "code_manifest_" + collection + "." + scope + ".json",
// `scope` naming the folder. Each code folder read into a collection keeps its own, so a run
// prunes only what vanished from its folder.
std::string code_scope_manifest_name(const std::string& collection, const std::string& scope);

// As save_manifest, also recording the origin's members.
void save_code_scope_manifest(const std::filesystem::path& path, const Value& files, const ManifestOrigin& origin);

// A version-1 manifest that a long run saves again and again as it records files. Each save
// writes the same bytes as save_manifest of the entries recorded so far, but an entry is
// rendered once, and a save merges the entries recorded since the last one into the text kept
// from it: a save costs a copy of that text instead of sorting and escaping every entry again,
// so that a run that saves every few hundred files stays linear in the size of the tree.
class ManifestWriter {
 public:
  // `origin`: the members save_code_scope_manifest would add.
  explicit ManifestWriter(std::filesystem::path path, ManifestOrigin origin = {});

  // Records the signature of a file; a path recorded before takes the new signature.
  void record(const std::string& rel, const std::string& signature);
  // The number of files recorded.
  std::size_t size() const;
  // Writes every entry recorded so far, as save_manifest does. Throws OSError kinds.
  void save();

 private:
  void merge_recorded();

  std::filesystem::path path_;
  ManifestOrigin origin_;
  // Entries recorded since the last merge: relative path -> rendered member `"rel": "signature"`.
  std::map<std::string, std::string> recorded_;
  // The merged entries in the order the file sorts keys; member i is
  // body_[starts_[i], starts_[i + 1]), each with the separator that goes before it in the file.
  std::vector<std::string> keys_;
  std::vector<std::size_t> starts_{0};
  std::string body_;
};

// Relative path to signature of every file iter_code_files yields for `source_dir`, in its
// order, but for a file whose relative path cannot be a document id of the store (a control
// character in a name, such as a line feed): it is left out with the warning "skipping %s: its
// name holds a control character, so it cannot be a document id — rename the file to ingest it".
// Throws as iter_code_files and file_signature.
Value scan_signatures(const std::filesystem::path& source_dir, bool use_hash = false);

// Compares the code tree with the version-1 manifest at `manifest_path`. Changed: scanned
// files that are new or whose signature differs, in scan order; deleted: manifest keys the scan
// lacks, in manifest order (but for keys that cannot be document ids, which nothing stored).
// Document ids are relative paths.
IncrementalPlan plan_code_ingest(const std::filesystem::path& source_dir, const std::filesystem::path& manifest_path,
                                 bool use_hash = false);

// As load_manifest, for version 2, with the warning "staging manifest unreadable at %s — full
// re-ingest".
Value load_staging_ingest_manifest(const std::filesystem::path& path);

// Writes {"files": entries, "version": 2} like save_manifest.
void save_staging_ingest_manifest(const std::filesystem::path& path, const Value& entries);

// The manifest of one source folder of a staging collection:
// "md_manifest_" + collection + "." + scope + ".json", `scope` naming the folder. Each folder
// read into a collection keeps its own, so a run prunes only what vanished from its folder.
std::string staging_scope_manifest_name(const std::string& collection, const std::string& scope);

// As save_staging_ingest_manifest, also recording the folder the entries describe as "source"
// and the pipeline (see ManifestOrigin).
void save_staging_scope_manifest(const std::filesystem::path& path, const Value& entries, const std::string& source,
                                 const std::string& pipeline = {});

// One folder manifest as its file holds it (folder_record.hpp reads it as a FolderRecord).
struct StagingScope {
  std::filesystem::path manifest_path;
  std::string source;                // the folder recorded in it; empty when none is
  Value entries;                     // relative path to {"doc_id", "sig"} (staging) or to the signature (code)
  std::string pipeline = "default";  // the pipeline recorded in it
};

// The manifest at `path` of version 1 (`code_format`) or 2 as a StagingScope; the folder and the
// pipeline as recorded. Empty entries for a missing, unreadable (logged as the loaders do) or
// other-version file.
StagingScope read_scope_manifest(const std::filesystem::path& path, bool code_format);

// The paths of the folder manifests of `collection` in `store_dir` of version 1 (`code_format`)
// or 2, sorted, without the single manifest of earlier versions; none when the folder cannot be
// listed.
std::vector<std::filesystem::path> scope_manifest_paths(const std::filesystem::path& store_dir,
                                                        const std::string& collection, bool code_format);

// The document id of a staged file, given its path and the source folder; it must be the id
// the axis loader gives that file.
using DocIdFn = std::function<std::string(const std::filesystem::path& path, const std::filesystem::path& source_dir)>;

struct StagingPlanOptions {
  DocIdFn doc_id_fn;             // required
  std::string glob = "**/*.md";  // one leading "**/" is implied and may be written
  PathFilter path_filter;        // none keeps every file
  bool use_hash = true;
  // The name by which messages call the file at a relative path (a staged copy by the user's
  // file); none: the relative path.
  std::function<std::string(const std::string& rel)> shown = {};
  // doc_id_fn's id follows from the file's content and relative path alone: with use_hash, a
  // file whose signature equals its previous entry's keeps that entry's id, and doc_id_fn is not
  // called for it.
  bool ids_follow_content = false;
  // The previous manifest's "files", when the caller has read the file at manifest_path already
  // (FolderRecord::files_as_read); the file is then not read again.
  const Value* previous = nullptr;
  // With use_hash, the signature cache of the folder (signature_cache.hpp) that vouches for
  // files whose status is unchanged and trusted, renewed after the scan when it changed (a
  // failed write only costs the next run the reads); none: every file is read.
  std::filesystem::path signature_cache = {};
  // False: the cache vouches for nothing (every file is read) and is written anew.
  bool reuse_signatures = true;
  // How long after a file's last change a cached status of it is trusted; none: the timestamp
  // tick of the folder's file system (preingest::racy_margin_ns).
  std::optional<std::int64_t> racy_margin_ns = std::nullopt;
};

// Compares the files below `source_dir` that match the pattern at any depth with the version-2
// manifest at `manifest_path`. Files are taken in the byte order of their relative paths;
// only regular files count (a link when its target is a regular file inside the folder).
// doc_id_fn runs for every kept file (but see ids_follow_content); when it throws, "could not extract doc_id for %s: %s
// — using relpath" is logged with the file's name and the error, and the relative path is the id. Of files that share
// an id, the one the manifest stored under it keeps it, else the first of the scan; the others are left out
// (duplicate_paths), with the warning "skipping %s: document id %r is also the id of %s in the same folder, which is
// kept — give the file an id of its own to keep both; it is tried again on the next run." naming both relative paths.
// Changed: files without a previous entry or with another "sig"; deleted: the "doc_id" of previous entries whose path
// was not found (the path itself for an entry without one), but for ids that an unchanged file still has. A missing
// source folder gives an empty scan. path_filter's errors are thrown; throws ValueError when doc_id_fn is empty.
IncrementalPlan plan_staging_ingest(const std::filesystem::path& source_dir, const std::filesystem::path& manifest_path,
                                    const StagingPlanOptions& options);

}  // namespace kesto::ingestion
