#include "kesto/cli/ingest_folders.hpp"

#include <system_error>
#include <vector>

#include "kesto/cli/ingest_run.hpp"
#include "kesto/core/log.hpp"
#include "kesto/preingest/source_index.hpp"

namespace kesto::cli::ingest {

namespace stdfs = std::filesystem;

FolderScope folder_scope(const stdfs::path& store_dir, const std::string& collection, const stdfs::path& source,
                         const std::set<std::string>& converted, bool code) {
  auto scope_name = [&](const std::string& key) {
    return code ? ingestion::code_scope_manifest_name(collection, key)
                : ingestion::staging_scope_manifest_name(collection, key);
  };
  std::set<stdfs::path> superseded;
  for (const auto& key : converted) superseded.insert(store_dir / scope_name(key));
  FolderScope scope;
  scope.code = code;
  scope.source = preingest::source_index::resolve_source(source).string();
  scope.manifest_path = store_dir / scope_name(preingest::source_index::source_key(source));
  scope.legacy_path =
      store_dir / (code ? ingestion::manifest_name(collection) : ingestion::staging_manifest_name(collection));
  std::error_code ec;
  scope.migrating = !stdfs::exists(scope.manifest_path, ec) && stdfs::exists(scope.legacy_path, ec);
  const auto others =
      code ? ingestion::load_code_scopes(store_dir, collection) : ingestion::load_staging_scopes(store_dir, collection);
  for (const auto& other : others) {
    if (other.manifest_path == scope.manifest_path || other.source.empty()) continue;
    const bool gone = superseded.count(other.manifest_path) != 0 || !stdfs::is_directory(other.source, ec);
    if (gone) scope.gone_folders.emplace(other.manifest_path, other);
    for (const auto& item : other.entries.items()) {
      const auto id = scope.id_of(item.key(), item.value());
      if (!id) continue;
      if (gone) {
        scope.released.emplace(*id, std::make_pair(other.manifest_path, item.key()));
      } else {
        scope.held.emplace(*id, other.source);
      }
    }
  }
  return scope;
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
  std::vector<std::string> clashing;
  for (const auto& item : entries.items()) {
    const auto id = scope.id_of(item.key(), item.value());
    if (!id) continue;
    if (auto it = scope.held.find(*id); it != scope.held.end()) {
      warn_held(item.key(), *id, it->second);
      clashing.push_back(item.key());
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

void settle_scopes(const FolderScope& scope, const Value& saved) {
  std::map<stdfs::path, std::vector<std::string>> drop;
  for (const auto& item : saved.items()) {
    const auto id = scope.id_of(item.key(), item.value());
    if (!id) continue;
    auto [from, to] = scope.released.equal_range(*id);
    for (auto it = from; it != to; ++it) drop[it->second.first].push_back(it->second.second);
  }
  for (const auto& [path, rels] : drop) {
    Value entries = scope.load(path);
    for (const auto& rel : rels) entries.erase(rel);
    std::error_code ec;
    if (entries.empty()) {
      stdfs::remove(path, ec);
    } else {
      const auto& gone = scope.gone_folders.at(path);
      scope.save(path, entries, {gone.source, gone.pipeline});
    }
  }
  if (!scope.migrating) return;
  Value legacy = scope.load(scope.legacy_path);
  for (const auto& item : saved.items()) legacy.erase(item.key());
  if (legacy.empty()) {
    std::error_code ec;
    stdfs::remove(scope.legacy_path, ec);
  } else if (scope.code) {
    ingestion::save_manifest(scope.legacy_path, legacy);
  } else {
    ingestion::save_staging_ingest_manifest(scope.legacy_path, legacy);
  }
}

bool pipeline_switched(const stdfs::path& manifest_path, const std::string& pipeline, const std::string& collection,
                       const std::function<std::size_t()>& listed) {
  const std::string recorded = ingestion::recorded_pipeline(manifest_path);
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
