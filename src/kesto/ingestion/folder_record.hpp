#pragma once

// The record an ingest keeps of one source folder of one axis of a collection: the folder, the
// pipeline whose table it fed, and per file the signature it had and the document id it was
// stored under. It is the file "md_manifest_<collection>.<key>.json" (prose axes) or
// "code_manifest_<collection>.<key>.json" (code axis) in the store directory, written in the
// manifest formats of manifest.hpp; the single "md_manifest_<collection>.json" and
// "code_manifest_<collection>.json" of earlier versions are records without a folder.
//
// A folder inside the Kesto home (the staging tree, a folder of the store) is recorded
// relative to the home and keyed by that relative path, so a home copied or moved elsewhere
// reads its own folders; a folder outside the home is recorded by its absolute path. A record
// of an earlier version that names the staging folder of the axis in another home (recognised
// by project, axis and the key its file is named by) is read as this home's staging folder,
// said once per record, and rewritten in the new form by the next save.
//
// Every reader and writer of these files goes through this header. Runs on the caller's
// thread; a caller that reads a record and saves it holds the collection's fs::FileLock
// across both.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/value.hpp"

namespace kesto::ingestion {

// One file of a folder as the last completed run saw it.
struct RecordEntry {
  std::string signature;  // the file's signature (manifest.hpp)
  std::string doc_id;     // the id it is stored under; empty when the record names none
};

class FolderRecord {
 public:
  // An empty record of `axis` kept in `file`, describing `folder` (empty: none recorded).
  FolderRecord(Axis axis, std::filesystem::path file, std::filesystem::path folder = {});

  // The record in `file`: empty when it is missing, unreadable (with the manifest warning) or
  // of another format. `project` names the project whose staging folder a record of another
  // home is mapped to.
  static FolderRecord read(Axis axis, const std::filesystem::path& file, const std::string& project = {});

  Axis axis() const { return axis_; }
  const std::filesystem::path& file() const { return file_; }
  // The folder, absolute, as this home sees it; empty when the record names none.
  const std::filesystem::path& folder() const { return folder_; }
  // The pipeline whose table the ingest fed ("default" when none is recorded).
  const std::string& pipeline() const { return pipeline_; }
  void set_pipeline(std::string pipeline) { pipeline_ = std::move(pipeline); }

  const std::map<std::string, RecordEntry>& entries() const { return entries_; }
  // The "files" member as read() found it in the file, in the file's order and unchecked (what
  // the planners read); empty for a record not read from a file. set_files does not change it.
  const Value& files_as_read() const { return *files_as_read_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The document id of the file at relative path `rel`; none when not recorded or without one.
  std::optional<std::string> id_of(const std::string& rel) const;
  // Every document id recorded.
  std::set<std::string> doc_ids() const;
  // The number of files recorded below the first component `top` ("<key>/...").
  std::size_t count_below(const std::string& top) const;

  // Takes the files of a plan's next manifest (manifest.hpp: relative path to signature, or to
  // {"doc_id", "sig"}) as the record's entries.
  void set_files(const Value& files);
  // Drops the files at the given relative paths.
  void erase(const std::vector<std::string>& rels);

  // Writes the record to file(), atomically, in the manifest format of its axis, the folder
  // relative to the home when it lies inside it. Throws OSError kinds.
  void save() const;

 private:
  Axis axis_;
  std::filesystem::path file_;
  std::filesystem::path folder_;
  std::string pipeline_ = "default";
  std::map<std::string, RecordEntry> entries_;
  std::shared_ptr<const Value> files_as_read_ = std::make_shared<const Value>(Value::object());
};

// The "files" member of a manifest of `axis` holding `entries`: relative path to signature
// (code), or to {"doc_id", "sig"} (prose axes).
Value manifest_files(Axis axis, const std::map<std::string, RecordEntry>& entries);

// The key a folder's record is named by: a slug of its leaf name and a digest of its path
// relative to the Kesto home when it lies inside it, else the staging source key of the folder
// (preingest::source_index::source_key). `home`: the Kesto home, when not this process's.
std::string record_key(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home = {});

// The record file of `folder` for `collection` and `axis` in `store_dir`; `home` as record_key.
std::filesystem::path record_file(const std::filesystem::path& store_dir, const std::string& collection, Axis axis,
                                  const std::filesystem::path& folder,
                                  const std::optional<std::filesystem::path>& home = {});

// The single record of earlier versions of `collection` (no folder recorded).
std::filesystem::path single_record_file(const std::filesystem::path& store_dir, const std::string& collection,
                                         Axis axis);

// The text a record holds for a folder: relative to the Kesto home when it lies inside it, else
// the absolute path with links resolved.
std::string recorded_folder_text(const std::filesystem::path& folder);

// Every per-folder record of `collection` and `axis` in `store_dir`, by file name; none when the
// folder cannot be listed. `project` as FolderRecord::read.
std::vector<FolderRecord> folder_records(const std::filesystem::path& store_dir, const std::string& collection,
                                         Axis axis, const std::string& project = {});

// Whether any record of the collection, the single one of earlier versions included, lists a
// document for which `counts` is true (every document when `counts` is empty).
bool records_list_documents(const std::filesystem::path& store_dir, const std::string& collection, Axis axis,
                            const std::function<bool(const std::string& doc_id)>& counts = {});

// The document ids that every record of `collection` and `axis` lists, the single one of earlier
// versions included: what the runs of all its folders stored.
std::set<std::string> recorded_doc_ids(const std::filesystem::path& store_dir, const std::string& collection,
                                       Axis axis);

}  // namespace kesto::ingestion
