#include "kesto/cli/ingest_folders.hpp"

#include <system_error>
#include <vector>

#include "kesto/cli/ingest_run.hpp"
#include "kesto/core/log.hpp"
#include "kesto/ingestion/signature_cache.hpp"
#include "kesto/preingest/source_index.hpp"

namespace kesto::cli::ingest {

namespace stdfs = std::filesystem;

FolderScope folder_scope(const stdfs::path& store_dir, const std::string& collection, const stdfs::path& source,
                         const std::set<std::string>& converted, Axis axis, const std::string& project) {
  std::set<std::string> superseded;
  for (const auto& key : converted) superseded.insert(key);
  const stdfs::path own = resolved(source);
  FolderScope scope{
      .record = ingestion::FolderRecord(axis, ingestion::record_file(store_dir, collection, axis, source), own)};
  scope.legacy_path = ingestion::single_record_file(store_dir, collection, axis);
  std::error_code ec;
  std::optional<ingestion::FolderRecord> own_record;
  for (auto& other : ingestion::folder_records(store_dir, collection, axis, project)) {
    if (other.file() == scope.record.file()) {
      own_record = std::move(other);
      continue;
    }
    if (other.folder().empty()) continue;
    // This folder's record under another name: of an earlier version, or of this home before
    // it was copied or moved.
    if (resolved(other.folder()) == own) {
      scope.former.push_back(other.file());
      continue;
    }
    const std::string key = ingestion::record_key(other.folder());
    const bool gone = superseded.count(key) != 0 || !stdfs::is_directory(other.folder(), ec);
    for (const auto& [rel, entry] : other.entries()) {
      if (entry.doc_id.empty()) continue;
      if (gone) {
        scope.released.emplace(entry.doc_id, std::make_pair(other.file(), rel));
      } else {
        scope.held.emplace(entry.doc_id, other.folder().string());
      }
    }
    if (gone) scope.gone_folders.emplace(other.file(), std::move(other));
  }
  if (stdfs::exists(scope.record.file(), ec)) {
    scope.planned = scope.record.file();
  } else if (!scope.former.empty()) {
    scope.planned = scope.former.front();
  } else if (stdfs::exists(scope.legacy_path, ec)) {
    scope.planned = scope.legacy_path;
    scope.migrating = true;
  } else {
    scope.planned = scope.record.file();
  }
  // Its entries and pipeline are those of the record just read.
  if (own_record && scope.planned == scope.record.file()) {
    scope.recorded_ = std::make_shared<const ingestion::FolderRecord>(std::move(*own_record));
  }
  return scope;
}

const ingestion::FolderRecord& FolderScope::recorded() const {
  if (!recorded_) recorded_ = std::make_shared<const ingestion::FolderRecord>(previous());
  return *recorded_;
}

ingestion::FolderRecord FolderScope::save(const Value& files, const std::string& pipeline) const {
  ingestion::FolderRecord saved = record;
  saved.set_files(files);
  saved.set_pipeline(pipeline);
  saved.save();
  std::error_code ec;
  for (const auto& path : former) {
    stdfs::remove(path, ec);
    ingestion::remove_signature_cache(path);
  }
  return saved;
}

namespace {

Logger logger() {
  return get_logger("kesto");
}

void warn_held(const std::string& rel, const std::string& id, const std::string& folder) {
  logger().warning(
      "skipping %s: document id %r is already ingested from %s — give the file an id of its own to keep both; it is "
      "tried again on the next run.",
      rel.substr(rel.rfind('/') + 1), id, folder);
}

}  // namespace

void drop_held(Value& entries, const FolderScope& scope) {
  ingestion::FolderRecord listed(scope.record.axis(), {});
  listed.set_files(entries);
  std::vector<std::string> clashing;
  for (const auto& [rel, entry] : listed.entries()) {
    if (entry.doc_id.empty()) continue;
    if (auto it = scope.held.find(entry.doc_id); it != scope.held.end()) {
      warn_held(rel, entry.doc_id, it->second);
      clashing.push_back(rel);
    }
  }
  for (const auto& rel : clashing) entries.erase(rel);
}

void respect_other_folders(ingestion::IncrementalPlan& plan, const FolderScope& scope, const stdfs::path& source,
                           bool every_file) {
  auto held_by = [&](const std::string& id) -> const std::string* {
    auto it = scope.held.find(id);
    return it == scope.held.end() ? nullptr : &it->second;
  };
  if (every_file) {
    drop_held(plan.next_manifest, scope);
  } else {
    std::vector<stdfs::path> paths;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < plan.changed_paths.size(); ++i) {
      const std::string& id = plan.changed_doc_ids[i];
      if (const auto* folder = held_by(id)) {
        warn_held(plan.changed_paths[i].filename().string(), id, *folder);
        forget(plan.next_manifest, plan.changed_paths[i], source);
        continue;
      }
      paths.push_back(plan.changed_paths[i]);
      ids.push_back(id);
    }
    plan.changed_paths = std::move(paths);
    plan.changed_doc_ids = std::move(ids);
  }
  std::erase_if(plan.deleted_doc_ids, [&](const std::string& id) { return held_by(id) != nullptr; });
}

void settle_scopes(const FolderScope& scope, const ingestion::FolderRecord& saved) {
  std::map<stdfs::path, std::vector<std::string>> drop;
  for (const auto& [rel, entry] : saved.entries()) {
    if (entry.doc_id.empty()) continue;
    auto [from, to] = scope.released.equal_range(entry.doc_id);
    for (auto it = from; it != to; ++it) drop[it->second.first].push_back(it->second.second);
  }
  std::error_code ec;
  for (const auto& [path, rels] : drop) {
    ingestion::FolderRecord gone = scope.gone_folders.at(path);
    gone.erase(rels);
    if (gone.empty()) {
      stdfs::remove(path, ec);
      ingestion::remove_signature_cache(path);
    } else {
      gone.save();
    }
  }
  if (!scope.migrating) return;
  ingestion::FolderRecord legacy = ingestion::FolderRecord::read(saved.axis(), scope.legacy_path);
  std::vector<std::string> taken;
  for (const auto& [rel, entry] : saved.entries()) taken.push_back(rel);
  legacy.erase(taken);
  if (legacy.empty()) {
    stdfs::remove(scope.legacy_path, ec);
  } else {
    legacy.save();
  }
}

bool pipeline_switched(const FolderScope& scope, const std::string& pipeline, const std::string& collection,
                       const std::function<std::size_t()>& listed) {
  const std::string recorded = scope.recorded().pipeline();
  if (recorded == pipeline || listed() == 0) return false;
  logger().warning(
      "The ingest record of %s was written under the '%s' pipeline and this run uses '%s', whose table it does not "
      "describe — running a full ingest instead of an incremental one.",
      collection, recorded, pipeline);
  return true;
}

bool store_lost_documents(const system::StoredTables& tables_before, const std::string& collection,
                          RagPipeline& pipeline, const std::function<std::size_t()>& listed) {
  if (!tables_before.holds_nothing(collection, pipeline)) return false;
  const std::size_t documents = listed();
  if (documents == 0) return false;
  logger().warning(
      "The store holds no chunks of %s, but its manifest lists %d document(s) — the store lost its data; running a "
      "full ingest instead of an incremental one.",
      collection, documents);
  return true;
}

}  // namespace kesto::cli::ingest
