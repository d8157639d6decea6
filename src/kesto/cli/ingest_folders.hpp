#pragma once

// The record a run keeps of what it stored, per folder of a collection: the record of the
// folder a run reads, the ids other folders hold, and the checks that send an incremental
// run full (a switched pipeline, a store that lost its data). Messages are log lines of the
// "kesto" logger. Runs on the calling thread, with the collection's manifest lock held.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/system/stored_tables.hpp"

namespace kesto::cli::ingest {

// The record of the folder a run reads, and the document ids that the other folders of the
// same collection hold.
//
// Every folder read into a collection keeps its own record, so a run prunes only documents
// that vanished from its own folder. A document id belongs to the first folder that ingested
// it: a file of another folder with the same id is skipped (and tried again on the next run)
// rather than replacing that folder's document. A folder that no longer exists lets its ids go,
// and so does a folder read before it was converted, once a run reads its staged subtree.
struct FolderScope {
  // This folder's record as the run saves it (under the name of its key in this home).
  ingestion::FolderRecord record;
  // The record the run plans against: its own, one of this folder kept under another name by
  // an earlier version or another home (`former`), or the single record of earlier versions.
  std::filesystem::path planned = {};
  // Records of this folder under other names, removed once its own is saved.
  std::vector<std::filesystem::path> former = {};
  // Planned against the single record of earlier versions. Which folder it described is not
  // recorded, so none of its entries counts as vanished, and the entries a folder took over are
  // removed from it once that folder's own record is saved.
  bool migrating = false;
  std::filesystem::path legacy_path = {};
  std::map<std::string, std::string> held = {};  // doc id -> folder, of other existing folders
  // doc id -> (record, relative path) of folders that let their ids go, and their records
  std::multimap<std::string, std::pair<std::filesystem::path, std::string>> released = {};
  std::map<std::filesystem::path, ingestion::FolderRecord> gone_folders = {};

  // The record this run plans against.
  const std::filesystem::path& planned_path() const { return planned; }
  // The record this run plans against, read.
  ingestion::FolderRecord previous() const { return ingestion::FolderRecord::read(record.axis(), planned); }
  // Its entries and pipeline as they stood when the run began, read once: for the checks made
  // before the run writes anything.
  const ingestion::FolderRecord& recorded() const;
  mutable std::shared_ptr<const ingestion::FolderRecord> recorded_ = {};

  // Saves `files` (a plan's next manifest) as this folder's record, written under `pipeline`,
  // and removes its records under other names; returns what was saved.
  ingestion::FolderRecord save(const Value& files, const std::string& pipeline) const;
};

// The scope of `source` in `collection` of `axis` (store directory `store_dir`; `project`: the
// project whose staging folder a record of another home names). `converted`: the source keys of
// the staging index when the run reads the staging tree; a folder read directly has the same
// key as its staged subtree.
FolderScope folder_scope(const std::filesystem::path& store_dir, const std::string& collection,
                         const std::filesystem::path& source, const std::set<std::string>& converted, Axis axis,
                         const std::string& project);

// Drops from a manifest to be saved every file whose id another folder holds (warning), so that
// it is neither ingested nor recorded, and is tried again on the next run.
void drop_held(Value& entries, const FolderScope& scope);

// Drops from the plan every file about to be ingested whose id another folder holds (warning,
// and kept out of the manifest so that it is tried again), and every vanished id that another
// folder still holds. `every_file`: a full run, which reads all files, not only changed ones.
void respect_other_folders(ingestion::IncrementalPlan& plan, const FolderScope& scope,
                           const std::filesystem::path& source, bool every_file);

// After this folder's manifest was saved: the ids it now holds leave the manifests of folders
// that are gone, and the entries it took over leave the manifest of earlier versions.
void settle_scopes(const FolderScope& scope, const ingestion::FolderRecord& saved);

// Whether the record a run plans against was written under another pipeline than this run's,
// while it lists documents (read only then, by `listed`): that pipeline's table holds them, this
// one's need not. Warns that the run goes full when so.
bool pipeline_switched(const FolderScope& scope, const std::string& pipeline, const std::string& collection,
                       const std::function<std::size_t()>& listed);

// Whether the store lost the documents that the collection's manifest says it holds: its table
// was missing before this run built the pipeline (`tables_before`), or it holds no chunk, while
// the manifest lists documents (read only then, by `listed`). Warns that the run goes full when
// so.
bool store_lost_documents(const system::StoredTables& tables_before, const std::string& collection,
                          RagPipeline& pipeline, const std::function<std::size_t()>& listed);

}  // namespace kesto::cli::ingest
