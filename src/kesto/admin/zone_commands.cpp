// drop-project, flush, reset and rollback: removing a project's stored data.

#include <iostream>

#include "kesto/admin/commands.hpp"
#include "kesto/core/axis.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/embedders/embed_meta.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/ingestion/signature_cache.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "kesto/snapshots/zone_payload.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/write_lock.hpp"

namespace kesto::admin {

namespace stdfs = std::filesystem;

BackupOutcome backup_zones(const std::vector<std::string>& zones, const SettingsOverrides& scope) {
  if (!snapshots::SnapshotConfig::from_env(scope).enabled) return BackupOutcome::disabled;
  return snapshots::backup(zones, std::nullopt, snapshots::SnapshotSeam{.overrides = scope}) ? BackupOutcome::done
                                                                                             : BackupOutcome::failed;
}

void rollback_zone(const std::string& zone, const SettingsOverrides& scope) {
  snapshots::rollback(zone, std::nullopt, snapshots::SnapshotSeam{.overrides = scope});
}

std::string flush_summary(const std::string& project, const std::string& environment,
                          const std::vector<std::string>& zones, BackupOutcome outcome) {
  std::string line = "Flushed zone(s) for " + project + "/" + environment + ": " + text::join(zones, ", ");
  if (outcome == BackupOutcome::disabled) line += " (snapshots disabled — cleared live only)";
  if (outcome == BackupOutcome::failed) line += " (snapshot backup failed — cleared live only)";
  return line;
}

void remove_tree(const stdfs::path& path) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec) return;
  if (stdfs::is_directory(status)) {
    // Children first, each on its own, so one that cannot go does not keep the others.
    std::vector<stdfs::path> children;
    for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& child : children) remove_tree(child);
  }
  stdfs::remove(path, ec);
}

namespace {

// The prefix "<id>_" or "<id>_<env>_" of the collections of a project (in one environment).
std::vector<std::string> collections_with_prefix(const Settings& settings, const std::string& prefix) {
  std::vector<std::string> out;
  stores::vectordb::Database db(settings.persist_dir, stores::vectordb::OpenMode::existing);
  const std::string suffix = std::string("_") + stores::LanceStore::kTableSuffix;
  for (const auto& table : db.table_names()) {
    if (!table.starts_with(prefix) || table.size() <= prefix.size()) continue;
    // The default pipeline's tables carry the suffix; the alternative pipeline's are named
    // exactly by their collection.
    const bool suffixed = table.size() > prefix.size() + suffix.size() && table.ends_with(suffix);
    std::string name = suffixed ? table.substr(0, table.size() - suffix.size()) : table;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// What the store keeps about a collection besides its table: its ingest manifests and its entry
// in the embedding-model record. Without them a later project under the same id starts clean.
void forget_collections(const Settings& settings, const std::vector<std::string>& collections) {
  const stdfs::path store = settings.persist_dir;
  std::error_code ec;
  for (const auto& name : collections) {
    for (const std::string& manifest : {ingestion::manifest_name(name), ingestion::staging_manifest_name(name)}) {
      stdfs::remove(store / manifest, ec);
      stdfs::remove(fs::FileLock::lock_path_for(store / manifest), ec);
    }
    // The manifests of single source folders.
    for (const bool code : {false, true}) {
      for (const auto& record : ingestion::scope_manifest_paths(store, name, code)) {
        stdfs::remove(record, ec);
        ingestion::remove_signature_cache(record);
      }
    }
  }
  Value models = embedders::embed_meta::load(store);
  bool changed = false;
  for (const auto& name : collections) {
    if (models.contains(name)) {
      models.erase(name);
      changed = true;
    }
  }
  if (changed) embedders::embed_meta::save(store, models);
}

// The project and environment the arguments name, for the settings and the snapshot layer.
SettingsOverrides scope_of(const args::ParsedArgs& args) {
  SettingsOverrides scope;
  if (auto slug = text_arg(args, "slug"); slug && !slug->empty()) scope["project"] = *slug;
  if (auto env = text_arg(args, "environment"); env && !env->empty()) scope["environment"] = *env;
  return scope;
}

// The registered id of the settings' project, or no value (logged) when it is not registered:
// a derived id may be another project's, whose data must not be cleared.
std::optional<std::string> registered_id(const Settings& settings) {
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  if (const auto* record = registry.get(settings.project)) return record->id;
  admin_logger().error("Project %r not registered.", settings.project);
  return std::nullopt;
}

// Deletes the rows of a zone's collection through the snapshot layer's handle; a collection
// without a table stays without one.
void clear_zone(const Settings& settings, const std::string& zone) {
  if (settings.pipeline == "llamaindex") {
    // The other pipeline's table is named by the collection itself; without it the collection
    // reads as empty, and the next ingest of the axis, finding its documents gone, reads all.
    const std::string table = snapshots::zone_collection_name(settings, zone);
    if (!stdfs::is_regular_file(stdfs::path(settings.persist_dir) / stores::vectordb::kDatabaseFileName)) return;
    stores::vectordb::Database db(settings.persist_dir, stores::vectordb::OpenMode::existing);
    if (db.has_table(table)) db.drop_table(table);
    return;
  }
  snapshots::zone_vector_store(settings, zone)->clear_zone();
}

}  // namespace

int cmd_drop(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  const std::string slug = *text_arg(args, "slug");
  system::ProjectRecord* record = registry.get(slug);
  if (record == nullptr) {
    admin_logger().error("Project %r not registered.", slug);
    return 2;
  }
  hold_write_lock(settings, slug, args);
  const std::string id = record->id;
  const auto only_env = text_arg(args, "environment");
  const std::vector<std::string> environments = only_env ? std::vector<std::string>{*only_env} : record->environments;
  const bool leaves_registry = !only_env || [&] {
    for (const auto& e : record->environments) {
      if (e != *only_env) return false;
    }
    return true;
  }();

  std::vector<std::string> dropped;
  std::vector<std::pair<std::string, std::string>> failures;
  auto drop = [&](const std::string& name) {
    if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) return;
    try {
      drop_collection(settings, name);
      // The alternative pipeline's table of the collection.
      stores::vectordb::Database db(settings.persist_dir, stores::vectordb::OpenMode::existing);
      if (db.has_table(name)) db.drop_table(name);
      dropped.push_back(name);
    } catch (const std::exception& e) {
      failures.emplace_back(name, e.what());
    }
  };
  for (const auto& env : environments) {
    for (const std::string* axis : {&settings.specs_collection, &settings.bugs_collection, &settings.devops_collection,
                                    &settings.code_collection}) {
      drop(system::collection_name(id, env, *axis));
    }
    for (const auto& name : collections_with_prefix(settings, id + "_" + env + "_")) drop(name);
  }
  // A project that leaves the registry leaves nothing under its id, which the next project
  // registered may be given.
  std::optional<stdfs::path> graph_dir;
  if (leaves_registry) {
    for (const auto& name : collections_with_prefix(settings, id + "_")) drop(name);
    const stdfs::path dir = system::graph_dir_for(settings, id);
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(dir, ec))) {
      remove_tree(dir);
      graph_dir = dir;
    }
  }
  forget_collections(settings, dropped);

  if (only_env) {
    auto& envs = record->environments;
    envs.erase(std::remove(envs.begin(), envs.end(), *only_env), envs.end());
    registry.mark_dirty();
    if (envs.empty()) registry.drop(slug);
  } else {
    registry.drop(slug);
  }
  registry.save();

  if (environments.empty() && dropped.empty() && failures.empty() && !graph_dir) {
    std::cout << "Dropped project " << quote(slug) << " from registry (no collections existed).\n";
    return 0;
  }
  std::cout << "Dropped " << dropped.size() << " collection(s):\n";
  for (const auto& name : dropped) std::cout << "  - " << name << '\n';
  if (graph_dir) std::cout << "Removed graph directory " << graph_dir->string() << ".\n";
  if (!failures.empty()) {
    std::cout << "WARNINGS — " << failures.size() << " drop(s) failed:\n";
    for (const auto& [name, reason] : failures) std::cout << "  - " << name << ": " << reason << '\n';
  }
  return 0;
}

int cmd_flush(const args::ParsedArgs& args) {
  const SettingsOverrides scope = scope_of(args);
  const Settings settings = load_settings(scope);
  const auto id = registered_id(settings);
  if (!id) return 2;
  hold_write_lock(settings, settings.project, args);
  const std::string axis = *text_arg(args, "axis");
  clear_zone(settings, axis);
  std::vector<std::string> zones{axis};
  if (flag_arg(args, "with_graph")) {
    remove_tree(system::graph_dir_for(settings, *id));
    zones.push_back("graph");
  }
  const BackupOutcome outcome = backup_zones(zones, scope);
  std::cout << flush_summary(settings.project, settings.environment, zones, outcome) << '\n';
  return 0;
}

int cmd_reset(const args::ParsedArgs& args) {
  if (!flag_arg(args, "confirm")) {
    admin_logger().error("reset is destructive — re-run with --confirm.");
    return 2;
  }
  if (flag_arg(args, "all")) {
    const Settings settings = load_settings();
    // No writer of any project is at work while the store goes.
    system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
    for (const system::ProjectRecord* project : registry.projects()) hold_write_lock(settings, project->slug, args);
    remove_tree(settings.persist_dir);
    std::cout << "Reset ALL: wiped " << settings.persist_dir << " (Blob snapshots left intact).\n";
    return 0;
  }
  if (!text_arg(args, "slug")) {
    admin_logger().error("reset needs a project <slug> or --all.");
    return 2;
  }
  const SettingsOverrides scope = scope_of(args);
  const Settings settings = load_settings(scope);
  const auto id = registered_id(settings);
  if (!id) return 2;
  hold_write_lock(settings, settings.project, args);
  std::vector<std::string> zones;
  for (Axis axis : PROSE_AXES) zones.emplace_back(axis_name(axis));
  for (const auto& zone : zones) clear_zone(settings, zone);
  remove_tree(system::graph_dir_for(settings, *id));
  zones.push_back("graph");
  backup_zones(zones, scope);
  std::cout << "Reset project " << quote(settings.project) << ": cleared " << text::join(zones, ", ") << ".\n";
  return 0;
}

int cmd_rollback(const args::ParsedArgs& args) {
  const SettingsOverrides scope = scope_of(args);
  const std::string zone = *text_arg(args, "zone");
  // The registry itself may be what is rolled back, so only the project's own zones need it.
  const Settings settings = load_settings(scope);
  if (zone != snapshots::META_ZONE && !registered_id(settings)) return 2;
  hold_write_lock(settings, settings.project, args);
  try {
    rollback_zone(zone, scope);
  } catch (const std::exception& e) {
    admin_logger().error("rollback failed: %s", e.what());
    return 2;
  }
  std::cout << "Rolled back zone " << quote(zone) << " to its previous version.\n";
  return 0;
}

}  // namespace kesto::admin
