#pragma once

// The record a run keeps of what it stored, per folder of a collection: the manifest scope of
// the folder a run reads, the ids other folders hold, and the checks that send an incremental
// run full (a switched pipeline, a store that lost its data). Messages are log lines of the
// "kesto" logger. Runs on the calling thread, with the collection's manifest lock held.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/system/stored_tables.hpp"

namespace kesto::cli::ingest {

// The manifest scope of the folder a run reads, and the document ids that the other folders of
// the same collection hold.
//
// Every folder read into a collection keeps its own manifest, so a run prunes only documents
// that vanished from its own folder. A document id belongs to the first folder that ingested
// it: a file of another folder with the same id is skipped (and tried again on the next run)
// rather than replacing that folder's document. A folder that no longer exists lets its ids go,
// and so does a folder read before it was converted, once a run reads its staged subtree.
// Prose manifests map a relative path to {"doc_id", "sig"}; code manifests map it to its
// signature, the relative path being the id.
struct FolderScope {
  bool code = false;
  std::filesystem::path manifest_path;
  std::string source;  // the folder, resolved, as recorded in its manifest
  // The single manifest of earlier versions. A folder without a manifest of its own is planned
  // against it, so the files it describes count as unchanged; which folder it described is not
  // recorded, so none of its entries counts as vanished, and the entries a folder took over are
  // removed from it once that folder's own manifest is saved.
  std::filesystem::path legacy_path;
  bool migrating = false;
  std::map<std::string, std::string> held;  // doc id -> folder, of other existing folders
  // doc id -> (manifest, relative path) of folders that let their ids go, and their manifests
  std::multimap<std::string, std::pair<std::filesystem::path, std::string>> released;
  std::map<std::filesystem::path, ingestion::StagingScope> gone_folders;

  // The manifest this run plans against.
  const std::filesystem::path& planned_path() const { return migrating ? legacy_path : manifest_path; }

  // The document id of a manifest entry, or none for an entry without a usable one.
  std::optional<std::string> id_of(const std::string& rel, const Value& entry) const {
    if (code) return rel;
    if (!entry.is_object() || !entry.contains("doc_id") || !entry["doc_id"].is_string()) return std::nullopt;
    return entry["doc_id"].get<std::string>();
  }

  Value load(const std::filesystem::path& path) const {
    return code ? ingestion::load_manifest(path) : ingestion::load_staging_ingest_manifest(path);
  }

  void save(const std::filesystem::path& path, const Value& entries, const ingestion::ManifestOrigin& origin) const {
    if (code) {
      ingestion::save_code_scope_manifest(path, entries, origin);
    } else {
      ingestion::save_staging_scope_manifest(path, entries, origin.source, origin.pipeline);
    }
  }
};

// The scope of `source` in `collection` (store directory `store_dir`; `code`: the code axis's
// manifests). `converted`: the source keys of the staging index when the run reads the staging
// tree; a folder read directly has the same key as its staged subtree.
FolderScope folder_scope(const std::filesystem::path& store_dir, const std::string& collection,
                         const std::filesystem::path& source, const std::set<std::string>& converted, bool code);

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
void settle_scopes(const FolderScope& scope, const Value& saved);

// Whether the manifest a run plans against was written under another pipeline than this run's,
// while it lists documents (read only then, by `listed`): that pipeline's table holds them, this
// one's need not. Warns that the run goes full when so.
bool pipeline_switched(const std::filesystem::path& manifest_path, const std::string& pipeline,
                       const std::string& collection, const std::function<std::size_t()>& listed);

// Whether the store lost the documents that the collection's manifest says it holds: its table
// was missing before this run built the pipeline (`tables_before`), or it holds no chunk, while
// the manifest lists documents (read only then, by `listed`). Warns that the run goes full when
// so.
bool store_lost_documents(const system::StoredTables& tables_before, const std::string& collection,
                          RagPipeline& pipeline, const std::function<std::size_t()>& listed);

}  // namespace kesto::cli::ingest
