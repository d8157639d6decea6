// The prose axes (specs, bugs, devops) of kesto-ingest.
#include "kesto/cli/ingest_commands.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kesto/cli/ingest_args.hpp"
#include "kesto/cli/ingest_cli.hpp"
#include "kesto/cli/ingest_commands.hpp"
#include "kesto/cli/ingest_folders.hpp"
#include "kesto/cli/ingest_incremental.hpp"
#include "kesto/cli/ingest_repairs.hpp"
#include "kesto/cli/ingest_run.hpp"
#include "kesto/cli/ingest_staging.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/ingestion/axis_sources.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/preingest/staging.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/registry.hpp"
#include "kesto/system/stored_tables.hpp"

namespace kesto::cli::ingest {

namespace stdfs = std::filesystem;
using ingestion::IncrementalPlan;
using ingestion::PathFilter;

namespace {

Logger logger() {
  return get_logger("kesto");
}

// The number of documents that the manifest of the axis's staging tree lists from the staged
// copy of `folder`, before a conversion replaces that copy; 0 when the project is not registered.
std::size_t staged_documents_of(const Settings& settings, Axis axis, const stdfs::path& folder) {
  try {
    system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
    const system::ProjectRecord* record = registry.get(settings.project);
    if (record == nullptr) return 0;
    const std::string collection =
        system::collection_name(record->id, settings.environment, settings.*collection_member(axis));
    const std::string staging_key =
        preingest::source_index::source_key(paths::staging_axis_dir(settings.project, std::string(axis_name(axis))));
    const Value entries = ingestion::load_staging_ingest_manifest(
        stdfs::path(settings.persist_dir) / ingestion::staging_scope_manifest_name(collection, staging_key));
    const std::string prefix = preingest::source_index::source_key(folder) + "/";
    std::size_t n = 0;
    for (const auto& item : entries.items()) n += item.key().starts_with(prefix) ? 1 : 0;
    return n;
  } catch (const std::exception&) {
    return 0;
  }
}

// What a run from the staging tree holds of the one folder it converted: the files staged from
// it now, and the documents its staged files had before.
struct ConvertedShare {
  std::size_t files = 0;
  std::size_t removed = 0;
};

// In a run from the staging tree that converted one folder, the staged files of other sources
// that vanished stay recorded and stored: only a run of their own folder, converted again, tells
// whether they are gone. A source no longer registered, or whose folder is gone, lets them go.
// Returns the share of the converted folder.
ConvertedShare keep_other_sources(IncrementalPlan& plan, const Value& previous, const std::string& key,
                                  const std::string& project, const std::string& axis) {
  const std::string own = key + "/";
  const Value index = preingest::source_index::load_index(project, axis);
  auto lives = [&](const std::string& rel) {
    const auto slash = rel.find('/');
    if (slash == std::string::npos) return false;
    const std::string other = rel.substr(0, slash);
    if (!index.contains(other) || !index[other].is_object() || !index[other].contains("path")) return false;
    std::error_code ec;
    return index[other]["path"].is_string() && stdfs::is_directory(index[other]["path"].get<std::string>(), ec);
  };
  ConvertedShare share;
  for (const auto& item : plan.next_manifest.items()) share.files += item.key().starts_with(own) ? 1 : 0;
  std::set<std::string> kept;
  for (const auto& item : previous.items()) {
    if (plan.next_manifest.contains(item.key())) continue;
    if (item.key().starts_with(own)) {
      ++share.removed;
    } else if (lives(item.key()) && item.value().is_object() && item.value().contains("doc_id") &&
               item.value()["doc_id"].is_string()) {
      plan.next_manifest[item.key()] = item.value();
      kept.insert(item.value()["doc_id"].get<std::string>());
    }
  }
  std::erase_if(plan.deleted_doc_ids, [&](const std::string& id) { return kept.count(id) != 0; });
  plan.total_files = static_cast<std::int64_t>(plan.next_manifest.size());
  return share;
}

bool staged_copy(const stdfs::path& path, const stdfs::path& source) {
  return ingestion::specs_detail::kind_root(path, source) != source;
}

// The name by which the user knows a file the run reads: its own name, or for the staged copy of
// one of theirs, the path of their file.
std::string user_name(const stdfs::path& path, const stdfs::path& source) {
  return staged_copy(path, source) ? ingestion::specs_detail::shown_name(path, source) : path.filename().string();
}

// `message` with a staged copy's path replaced by the path of the user's file.
std::string in_user_terms(std::string message, const stdfs::path& path, const stdfs::path& source) {
  if (!staged_copy(path, source)) return message;
  const std::string staged = path.string();
  const std::string shown = user_name(path, source);
  for (auto at = message.find(staged); at != std::string::npos; at = message.find(staged, at + shown.size())) {
    message.replace(at, staged.size(), shown);
  }
  return message;
}

// The document ids that the manifests of `collection` record, of every folder and of the single
// manifest of earlier versions: what an earlier run stored.
std::set<std::string> recorded_prose_ids(const stdfs::path& store_dir, const std::string& collection,
                                         const FolderScope& scope) {
  std::set<std::string> ids;
  auto take = [&](const Value& entries) {
    for (const auto& entry : entries) {
      if (entry.is_object() && entry.contains("doc_id") && entry["doc_id"].is_string()) ids.insert(entry["doc_id"]);
    }
  };
  for (const auto& folder : ingestion::load_staging_scopes(store_dir, collection)) take(folder.entries);
  take(ingestion::load_staging_ingest_manifest(scope.legacy_path));
  return ids;
}

int run_prose(const args::ParsedArgs& args, Axis which) {
  const ingestion::ProseAxisReader& axis = ingestion::prose_axis_reader(which);
  const std::string label(axis_name(which));
  // A folder too broad to read is refused before the settings touch the store.
  const std::optional<std::string> given_path = source_path(args);
  Settings settings = settings_for(args);
  stdfs::path source = given_path.value_or(settings.*source_member(which));
  std::error_code ec;
  if (!stdfs::is_directory(source, ec)) {
    throw FileNotFoundError(label + " source directory not found: " + source.string());
  }
  // The folder as the user gave it: what every message about its content names.
  const stdfs::path given = source;
  const bool yes = flag(args, "yes");
  // A folder that now converts to nothing would have its staged copy emptied by the converter,
  // and a later run of any folder would then prune its documents: stop before converting.
  if (!yes && which != Axis::bugs && find_converter() && !preingest::stages_any_file(source)) {
    if (refuses_to_empty(label, given, 0, staged_documents_of(settings, which, source), false)) return 2;
  }
  const FrontEnd front = auto_convert_if_needed(source, which, settings, scope_overrides(args));
  if (!front.proceed) return 2;
  source = front.source;
  const StagedFilter staged = staged_filter(source, settings.project, which, front.staged);
  if (!staged.usable) return 2;
  const PathFilter& staged_only = staged.filter;

  const auto tables_before = system::StoredTables::before_build(settings.persist_dir);
  system::KestoSystem system = system::build_system(settings, system::BuildOptions{.auto_register = true});
  const std::string collection = system::axis_collection(system, which);
  log_target(settings, system, collection);
  std::shared_ptr<LlmRunner> runner = axis.agent ? build_agentic_runner(args, settings) : nullptr;
  RagPipeline& pipeline = *system::axis_pipeline(system, which);
  // One run at a time plans, writes and records a collection: its manifests change under this lock.
  const fs::FileLock manifests_lock(stdfs::path(settings.persist_dir) / ingestion::staging_manifest_name(collection));
  const bool refilled = finish_interrupted_reindex(settings, system, which, collection);
  mend_graph(system, settings);

  const FolderScope scope = folder_scope(
      settings.persist_dir, collection, source,
      front.staged ? preingest::source_index::known_keys(settings.project, label) : std::set<std::string>{}, false);
  ingestion::StagingPlanOptions plan_options;
  plan_options.doc_id_fn = axis.doc_id;
  if (axis.glob) plan_options.glob = *axis.glob;
  plan_options.path_filter = axis.spec_files_only
                                 ? both([](const stdfs::path& p) { return ingestion::is_spec_file(p); }, staged_only)
                                 : staged_only;
  // The share of the folder the user gave: in a run from the staging tree that converted it, its
  // subtree; otherwise everything the run reads.
  ConvertedShare share;
  auto plan_scope = [&](bool every_file) {
    IncrementalPlan plan = ingestion::plan_staging_ingest(source, scope.planned_path(), plan_options);
    if (scope.migrating) plan.deleted_doc_ids.clear();
    respect_other_folders(plan, scope, source, every_file);
    if (front.converted_key) {
      share = keep_other_sources(plan, scope.load(scope.planned_path()), *front.converted_key, settings.project, label);
    } else {
      share = {static_cast<std::size_t>(plan.total_files), plan.deleted_doc_ids.size()};
    }
    return plan;
  };
  auto listed = [&] { return scope.load(scope.planned_path()).size(); };
  const bool asked_full = flag(args, "full") || runner;
  const bool switched =
      !asked_full && !refilled && pipeline_switched(scope.planned_path(), settings.pipeline, collection, listed);
  const bool lost =
      !asked_full && !refilled && !switched && store_lost_documents(tables_before, collection, pipeline, listed);

  if (asked_full || lost || switched) {
    // Reading every file again is what a lost store or a switched pipeline needs, so no
    // confirmation is asked for it.
    if (asked_full && check_full_threshold(source, staged_only, which, yes) < 0) return 1;
    IncrementalPlan plan = plan_scope(true);
    if (refuses_to_empty(label, given, share.files, share.removed, yes)) return 2;
    if (!plan.deleted_doc_ids.empty()) {
      const auto deleted = delete_docs(pipeline, plan.deleted_doc_ids);
      maybe_prune_graph(system, settings, plan.deleted_doc_ids, which);
      logger().info("--full: pruned %d stale doc(s).", deleted);
    }
    // A file that another file of its folder shares an id with is left out, as the plan left it.
    std::set<std::string> duplicates;
    for (const auto& path : plan.duplicate_paths) duplicates.insert(ingestion::relative_posix(path, source));
    PathFilter unique = [&](const stdfs::path& p) {
      try {
        return duplicates.count(ingestion::relative_posix(p, source)) == 0;
      } catch (const ValueError&) {
        return true;
      }
    };
    std::vector<Document> docs = runner
                                     ? axis.agent(source, runner)
                                     : axis.load(source, duplicates.empty() ? staged_only : both(unique, staged_only));
    std::erase_if(docs, [&](const Document& d) { return scope.held.count(d.id()) != 0; });
    const int rc = ingest_docs(pipeline, docs, label);
    if (rc == 0) {
      maybe_ingest_graph(system, settings, docs, which);
      scope.save(scope.manifest_path, plan.next_manifest, {scope.source, settings.pipeline});
      settle_scopes(scope, plan.next_manifest);
    }
    return rc;
  }

  IncrementalPlan plan = plan_scope(false);
  if (share.files == 0 && share.removed == 0) {
    logger().warning("No %s files in %s — nothing to ingest from it.", label, given.string());
    if (plan.is_noop() && front.staged) return 0;
  }
  IncrementalReader reader{
      .axis = which,
      .title = std::string(axis_title(which)),
      .read =
          [&](const stdfs::path& path) {
            ReadFile file;
            try {
              file.document = axis.read_one(path, source);
            } catch (const OSError& e) {
              logger().warning("skipping %s: %s", user_name(path, source), in_user_terms(e.what(), path, source));
              // The file could not be read at all, so its signature says nothing of its content:
              // the next run reads it again.
              file.retry = true;
            } catch (const std::exception& e) {
              // Read but not usable (not UTF-8, not JSON, bad front matter): its signature is
              // kept, so it is skipped until it changes.
              logger().warning("skipping %s: %s", user_name(path, source), in_user_terms(e.what(), path, source));
            }
            return file;
          },
      .recorded_ids = [&] { return recorded_prose_ids(settings.persist_dir, collection, scope); },
  };
  // Counted in the folder the user gave, not across the staged copies of other folders.
  const FolderShare counted{share.files, share.removed,
                            front.converted_key ? static_cast<std::int64_t>(share.files) : plan.total_files};
  return run_incremental({system, settings, pipeline, scope, source, given, yes}, plan, counted, reader);
}

}  // namespace

int cmd_specs(const args::ParsedArgs& args) {
  return run_prose(args, Axis::specs);
}
int cmd_bugs(const args::ParsedArgs& args) {
  return run_prose(args, Axis::bugs);
}
int cmd_devops(const args::ParsedArgs& args) {
  return run_prose(args, Axis::devops);
}

int cmd_all(const args::ParsedArgs& args) {
  int rc = cmd_specs(args);
  rc |= cmd_bugs(args);
  rc |= cmd_devops(args);
  return rc;
}

}  // namespace kesto::cli::ingest
