// The prose axes (specs, bugs, devops) of kesto-ingest.
#include "kesto/cli/ingest_commands.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "kesto/cli/ingest_args.hpp"
#include "kesto/cli/ingest_cli.hpp"
#include "kesto/cli/ingest_commands.hpp"
#include "kesto/cli/ingest_folders.hpp"
#include "kesto/cli/ingest_incremental.hpp"
#include "kesto/cli/ingest_open.hpp"
#include "kesto/cli/ingest_repairs.hpp"
#include "kesto/cli/ingest_run.hpp"
#include "kesto/cli/ingest_staging.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/ingestion/axis_sources.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/ingestion/signature_cache.hpp"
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
ConvertedShare keep_other_sources(IncrementalPlan& plan, const ingestion::FolderRecord& previous,
                                  const std::string& key, const std::string& project, const std::string& axis) {
  const std::string own = key + "/";
  std::set<std::string> living;
  for (const auto& source : preingest::source_index::registered_sources(project, axis)) {
    std::error_code ec;
    if (!source.folder.empty() && stdfs::is_directory(source.folder, ec)) living.insert(source.key);
  }
  auto lives = [&](const std::string& rel) {
    const auto slash = rel.find('/');
    return slash != std::string::npos && living.count(rel.substr(0, slash)) != 0;
  };
  ConvertedShare share;
  std::unordered_set<std::string_view> planned;
  planned.reserve(plan.next_manifest.size());
  for (const auto& item : plan.next_manifest.items()) {
    share.files += item.key().starts_with(own) ? 1 : 0;
    planned.insert(item.key());
  }
  std::set<std::string> kept;
  std::vector<const std::pair<const std::string, ingestion::RecordEntry>*> carried_over;
  for (const auto& recorded : previous.entries()) {
    const auto& [rel, entry] = recorded;
    if (planned.count(rel) != 0) continue;
    if (rel.starts_with(own)) {
      ++share.removed;
    } else if (lives(rel) && !entry.doc_id.empty()) {
      carried_over.push_back(&recorded);
      kept.insert(entry.doc_id);
    }
  }
  std::erase_if(plan.deleted_doc_ids, [&](const std::string& id) { return kept.count(id) != 0; });
  // The plan's files are all there is when nothing is carried over (as on a run in which no
  // other source's file vanished).
  if (!carried_over.empty()) {
    ingestion::FolderRecord carried(previous.axis(), {});
    carried.set_files(plan.next_manifest);
    std::map<std::string, ingestion::RecordEntry> entries = carried.entries();
    for (const auto* recorded : carried_over) entries.insert(*recorded);
    plan.next_manifest = ingestion::manifest_files(previous.axis(), entries);
  }
  plan.total_files = static_cast<std::int64_t>(plan.next_manifest.size());
  return share;
}

// `message` with a staged copy's path replaced by the name of the user's file.
std::string in_user_terms(std::string message, const stdfs::path& path, const std::string& shown) {
  const std::string staged = path.string();
  if (staged == shown) return message;
  for (auto at = message.find(staged); at != std::string::npos; at = message.find(staged, at + shown.size())) {
    message.replace(at, staged.size(), shown);
  }
  return message;
}

int run_prose(const args::ParsedArgs& args, Axis which, const std::optional<stdfs::path>& path = std::nullopt) {
  const ingestion::ProseAxisReader& axis = ingestion::prose_axis_reader(which);
  const std::string label(axis_name(which));
  int stopped = 0;
  std::optional<AxisRun> opened = open_run(args, which, stopped, path);
  if (!opened) return stopped;
  AxisRun& run = *opened;
  const Settings& settings = run.settings;
  const stdfs::path& source = run.source;
  const stdfs::path& given = run.given;
  const FolderScope& scope = *run.scope;
  RagPipeline& pipeline = *run.pipeline;
  const system::KestoSystem& system = run.system;
  const PathFilter& staged_only = run.staged_only;
  const bool yes = flag(args, "yes");

  ingestion::StagingPlanOptions plan_options;
  plan_options.doc_id_fn = axis.doc_id;
  if (axis.glob) plan_options.glob = *axis.glob;
  plan_options.path_filter = axis.spec_files_only
                                 ? both([](const stdfs::path& p) { return ingestion::is_spec_file(p); }, staged_only)
                                 : staged_only;
  plan_options.shown = [&run](const std::string& rel) { return run.shown(rel); };
  // Every axis's id is read from the file itself (front matter, JSON) or is its path.
  plan_options.ids_follow_content = true;
  // The share of the folder the user gave: in a run from the staging tree that converted it, its
  // subtree; otherwise everything the run reads.
  ConvertedShare share;
  auto plan_scope = [&](bool every_file) {
    // The record planned against was read when the run began, and nothing has written it since.
    ingestion::StagingPlanOptions options = plan_options;
    options.previous = &scope.recorded().files_as_read();
    // A run that reads every file again trusts no cached signature either, and writes the
    // cache anew.
    options.signature_cache = ingestion::signature_cache_file(scope.record.file());
    options.reuse_signatures = !every_file;
    IncrementalPlan plan = ingestion::plan_staging_ingest(source, scope.planned_path(), options);
    if (scope.migrating) plan.deleted_doc_ids.clear();
    respect_other_folders(plan, scope, source, every_file);
    if (run.front.converted_key) {
      share = keep_other_sources(plan, scope.recorded(), *run.front.converted_key, settings.project, label);
    } else {
      share = {static_cast<std::size_t>(plan.total_files), plan.deleted_doc_ids.size()};
    }
    return plan;
  };
  IncrementalReader reader{
      .axis = which,
      .title = std::string(axis_title(which)),
      .read =
          [&](const stdfs::path& file_path) {
            ReadFile file;
            const std::string shown = run.shown_path(file_path);
            try {
              file.document = axis.read_one(file_path, source);
            } catch (const OSError& e) {
              logger().warning("skipping %s: %s", shown, in_user_terms(e.what(), file_path, shown));
              // The file could not be read at all, so its signature says nothing of its content:
              // the next run reads it again.
              file.retry = true;
            } catch (const std::exception& e) {
              // Read but not usable (not UTF-8, not JSON, bad front matter): its signature is
              // kept, so it is skipped until it changes.
              logger().warning("skipping %s: %s", shown, in_user_terms(e.what(), file_path, shown));
            }
            return file;
          },
      .recorded_ids = [&] { return ingestion::recorded_doc_ids(run.settings.persist_dir, run.collection, run.axis); },
  };
  auto listed = [&] { return scope.recorded().size(); };
  const bool asked_full = flag(args, "full") || run.runner;
  const bool switched =
      !asked_full && !run.refilled && pipeline_switched(scope, settings.pipeline, run.collection, listed);
  const bool lost = !asked_full && !run.refilled && !switched &&
                    store_lost_documents(run.tables_before, run.collection, pipeline, listed);

  if (asked_full || lost || switched) {
    // Reading every file again is what a lost store or a switched pipeline needs, so no
    // confirmation is asked for it.
    if (asked_full && check_full_threshold(source, staged_only, which, yes) < 0) return 1;
    IncrementalPlan plan = plan_scope(true);
    if (refuses_to_empty(label, given, share.files, share.removed, yes)) return 2;
    // Every file the plan keeps is read as an incremental run reads a changed one, so that both
    // skip and name files alike; a file that another file of its folder shares an id with, or a
    // link to another file of the folder, is not among them.
    std::vector<Document> docs;
    if (run.runner) {
      docs = axis.agent(source, run.runner);
    } else {
      std::vector<std::string> rels;
      for (const auto& item : plan.next_manifest.items()) rels.push_back(item.key());
      for (const auto& rel : rels) {
        const stdfs::path file_path = ingestion::join_rel(source, rel);
        // A vanished file of another source stays recorded (keep_other_sources); nothing to read.
        if (!fs::is_regular_file(file_path)) continue;
        ReadFile file = reader.read(file_path);
        if (file.retry) forget(plan.next_manifest, file_path, source);
        if (file.document) docs.push_back(std::move(*file.document));
      }
    }
    std::erase_if(docs, [&](const Document& d) { return scope.held.count(d.id()) != 0; });
    const int rc = ingest_docs(pipeline, docs, label);
    if (rc == 0) {
      // What went goes once the store took the rest: a failed write leaves store and graph as they were.
      if (!plan.deleted_doc_ids.empty()) {
        const auto deleted = delete_unless_replaced(pipeline, plan.deleted_doc_ids, docs);
        maybe_prune_graph(system, settings, plan.deleted_doc_ids, which);
        logger().info("--full: pruned %d stale doc(s).", deleted);
      }
      maybe_ingest_graph(system, settings, docs, which);
      settle_scopes(scope, scope.save(plan.next_manifest, settings.pipeline));
    }
    return rc;
  }

  IncrementalPlan plan = plan_scope(false);
  if (share.files == 0 && share.removed == 0) {
    logger().warning("No %s files in %s — nothing to ingest from it.", label, given.string());
    if (plan.is_noop() && run.front.staged) return 0;
  }
  // Counted in the folder the user gave, not across the staged copies of other folders.
  const FolderShare counted{share.files, share.removed,
                            run.front.converted_key ? static_cast<std::int64_t>(share.files) : plan.total_files};
  return run_incremental({system, settings, pipeline, scope, source, given, yes}, plan, counted, reader);
}

// The subfolders of a folder given to `all` that are named after the prose axes; none when it
// has none of them, so that the folder is read whole by every axis.
std::map<Axis, stdfs::path> axis_subfolders(const args::ParsedArgs& args) {
  std::map<Axis, stdfs::path> out;
  const auto given = given_text(args, "path");
  if (!given) return out;
  for (const auto& reader : ingestion::prose_axis_readers()) {
    const stdfs::path sub = stdfs::path(*given) / std::string(axis_name(reader.axis));
    std::error_code ec;
    if (stdfs::is_directory(sub, ec)) out.emplace(reader.axis, sub);
  }
  return out;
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
  const std::map<Axis, stdfs::path> subfolders = axis_subfolders(args);
  int rc = 0;
  for (const auto& reader : ingestion::prose_axis_readers()) {
    const std::string label(axis_name(reader.axis));
    if (subfolders.empty()) {
      rc |= run_prose(args, reader.axis);
      continue;
    }
    auto sub = subfolders.find(reader.axis);
    if (sub == subfolders.end()) {
      logger().info("all: no %s folder in %s — the %s axis is left as it is.", label, *given_text(args, "path"), label);
      continue;
    }
    logger().info("all: reading %s from %s", label, sub->second.string());
    rc |= run_prose(args, reader.axis, sub->second);
  }
  return rc;
}

}  // namespace kesto::cli::ingest
