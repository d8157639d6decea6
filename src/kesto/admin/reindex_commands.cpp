// reindex: the three prose collections of one project and environment dropped and ingested
// again with the embedding model configured now, from every folder they can be read from,
// checked before anything is dropped.

#include <algorithm>
#include <iostream>
#include <memory>

#include "kesto/admin/commands.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/kill_point.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/text.hpp"
#include "kesto/embedders/embed_meta.hpp"
#include "kesto/ingestion/axis_sources.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::admin {

namespace stdfs = std::filesystem;

void drop_collection(const Settings& settings, const std::string& collection) {
  stores::vectordb::Database db(settings.persist_dir, stores::vectordb::OpenMode::existing);
  const std::string table = stores::LanceStore::table_name_for(collection);
  if (db.has_table(table)) db.drop_table(table);
}

namespace {

namespace embed_meta = embedders::embed_meta;

const std::vector<ingestion::ProseAxisReader>& prose_axes() {
  return ingestion::prose_axis_readers();
}

// Documents handed to a pipeline at a time, so that progress is logged and a kill loses at
// most the slice under way (the record of the reindex makes the next run finish it).
constexpr std::size_t REINDEX_SLICE = 64;

// What one axis will be filled with: its documents, or the status of an axis left empty.
struct PlannedAxis {
  std::optional<std::vector<Document>> documents;
  std::string status;
  // Why an axis without documents stays empty: part of the plan, told once the rebuild goes on.
  std::string problem;
  // What the collection holds that no folder does (documents of agents), carried over.
  std::vector<Document> carried;
  // The folders read, and which documents were kept from each: what the records are brought to.
  std::vector<ingestion::AxisSource> sources;
  ingestion::AxisDocuments read;
};

void log_skip(const std::string& label, const PlannedAxis& planned) {
  if (planned.status.starts_with("error")) {
    admin_logger().warning("[skip] %s: %s", label, planned.problem);
  } else {
    admin_logger().info("[skip] %s: %s; set %s to the folder to read.", label, planned.problem,
                        source_setting_name(*parse_axis(label)));
  }
}

std::int64_t stored_rows(const Settings& settings, const std::string& collection) {
  return stores::LanceStore::open_existing(settings.persist_dir, collection)->count_rows();
}

}  // namespace

int cmd_reindex(const args::ParsedArgs& args) {
  SettingsOverrides flags;
  if (auto project = text_arg(args, "project")) flags["project"] = *project;
  if (auto env = text_arg(args, "environment")) flags["environment"] = *env;
  const Settings settings = load_settings(flags);
  // The rebuild drops the default pipeline's tables; the alternative pipeline keeps its chunks
  // elsewhere and replaces documents on every ingest, so there is nothing to rebuild for it.
  if (settings.pipeline != "default") {
    admin_logger().error("Reindex rebuilds the default pipeline's collections; set KESTO_PIPELINE=default to run it.");
    return 2;
  }
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  const system::ProjectRecord* record = registry.get(settings.project);
  if (record == nullptr) {
    admin_logger().error("Project %r not registered. Run `kesto-ingest` first.", settings.project);
    return 2;
  }
  hold_write_lock(settings, settings.project, args);
  const std::string& env = settings.environment;
  const std::string scope = settings.project + "/" + env;

  // Everything that could stop the rebuild half-way is checked before anything is dropped: the
  // code collection, which stays, must match the configured code model, and every axis that
  // holds data must have its documents readable now.
  const std::string code_name = system::collection_name(record->id, env, settings.code_collection);
  const std::string code_model = settings.code_embed_model && !settings.code_embed_model->empty()
                                     ? *settings.code_embed_model
                                     : settings.embed_model;
  embed_meta::VerifyOptions check;
  check.rows = [&settings](const std::string& collection) { return stored_rows(settings, collection); };
  try {
    embed_meta::verify(settings.persist_dir, {{code_name, embed_meta::model_identity(code_model)}}, check);
  } catch (const embed_meta::EmbedModelMismatchError& e) {
    admin_logger().error("Reindex stopped before dropping anything: %s", e.what());
    return 2;
  }
  std::vector<PlannedAxis> plan;
  std::vector<std::string> collections;
  // Held to the end, as an ingest holds them from its reading to its record: the staging index
  // of an axis read through its staging folder, then the collection's record lock.
  std::vector<std::unique_ptr<fs::FileLock>> locks;
  for (const auto& axis : prose_axes()) {
    const std::string label(axis_name(axis.axis));
    const std::string& folder = settings.*source_member(axis.axis);
    const std::string collection = system::collection_name(record->id, env, settings.*collection_member(axis.axis));
    collections.push_back(collection);
    const auto found = ingestion::prose_axis_sources(std::string(source_setting_name(axis.axis)), folder,
                                                     settings.persist_dir, collection, settings.project, label);
    const stdfs::path staging = paths::staging_axis_dir(settings.project, label);
    if (std::any_of(found.sources.begin(), found.sources.end(),
                    [&](const ingestion::AxisSource& source) { return source.folder == staging; })) {
      locks.push_back(std::make_unique<fs::FileLock>(preingest::source_index::lock_path(settings.project, label)));
    }
    locks.push_back(
        std::make_unique<fs::FileLock>(ingestion::single_record_file(settings.persist_dir, collection, axis.axis)));
    PlannedAxis planned;
    planned.sources = found.sources;
    std::string& problem = planned.problem;
    bool complete = false;
    if (found.sources.empty()) {
      problem = "source dir not found (" + folder + ")";
      planned.status = "skipped (no source)";
    } else {
      planned.read = ingestion::load_axis_documents(found.sources, axis.load);
      ingestion::AxisDocuments& loaded = planned.read;
      complete = loaded.failures.empty();
      if (loaded.failures.size() < found.sources.size()) planned.documents = std::move(loaded.documents);
      if (!loaded.failures.empty()) {
        const std::string what = loaded.failures.front().second;
        problem = "loader failed (" + what + ")";
        if (!planned.documents) planned.status = "error: " + text::encode(text::decode_escaped(what).substr(0, 120));
      }
    }
    StoredOnly stored = documents_no_folder_holds(settings, axis.axis, collection,
                                                  planned.documents ? *planned.documents : std::vector<Document>{});
    planned.carried = std::move(stored.documents);
    // A folder that cannot be read now would lose what the collection holds of it.
    if (!complete && stored.from_folders > 0) {
      std::vector<std::string> looked_at = found.unusable;
      for (const auto& source : found.sources) looked_at.push_back(source.shown);
      admin_logger().error(
          "Reindex stopped before dropping anything: %s %s, and %s holds data that would be lost. Looked at: %s.",
          label, problem, collection, text::join(looked_at, ", "));
      return 2;
    }
    // The folders read are named before the operator is asked; what is left out follows the answer.
    if (planned.documents) {
      admin_logger().info("Sources for %s: %s", label, ingestion::shown_sources(found.sources));
    }
    plan.push_back(std::move(planned));
  }

  // Documents that came from agents rather than folders are embedded again from their stored
  // text; how many there are is told before the operator is asked.
  std::vector<std::string> kept;
  std::size_t carried = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    carried += plan[i].carried.size();
    kept.push_back(std::string(axis_name(prose_axes()[i].axis)) + " " + std::to_string(plan[i].carried.size()));
  }
  if (carried > 0) {
    admin_logger().info(
        "Reindex keeps %d document(s) that no source folder holds (written by ingest_document, promote-memory or "
        "the write-back store): %s; they are embedded again from their stored text.",
        carried, text::join(kept, ", "));
  }
  if (!flag_arg(args, "force") &&
      !confirmed("Reindex will DROP and re-ingest specs/bugs/devops for " + scope + ". Proceed? [y/N] ")) {
    std::cout << "Aborted." << std::endl;
    return 0;
  }

  if (std::any_of(collections.begin(), collections.end(),
                  [&](const std::string& name) { return ingestion::reindex_pending(settings.persist_dir, name); })) {
    admin_logger().info("An earlier reindex of %s was interrupted; this one rebuilds the collections whole.", scope);
  }
  // Recorded before the first drop and taken off axis by axis as each is refilled, so that a
  // reindex killed at any moment is finished by the next run that writes the collection.
  ingestion::mark_reindex_pending(settings.persist_dir, collections);
  kill_point("reindex:before-drop");
  for (const auto& name : collections) {
    drop_collection(settings, name);
    admin_logger().info("dropped collection %s", name);
  }
  kill_point("reindex:dropped");
  Value models = embed_meta::load(settings.persist_dir);
  bool forgotten = false;
  for (const auto& name : collections) {
    if (models.contains(name)) {
      models.erase(name);
      forgotten = true;
    }
  }
  if (forgotten) embed_meta::save(settings.persist_dir, models);

  system::BuildOptions options;
  options.auto_register = true;
  const system::KestoSystem built = system::build_system(settings, options);
  for (std::size_t i = 0; i < prose_axes().size(); ++i) {
    const auto& axis = prose_axes()[i];
    PlannedAxis& planned = plan[i];
    if (!planned.documents && planned.carried.empty()) {
      log_skip(std::string(axis_name(axis.axis)), planned);
    } else {
      if (!planned.documents) log_skip(std::string(axis_name(axis.axis)), planned);
      std::vector<Document> docs = planned.documents ? std::move(*planned.documents) : std::vector<Document>{};
      docs.insert(docs.end(), planned.carried.begin(), planned.carried.end());
      for (std::size_t at = 0; at < docs.size(); at += REINDEX_SLICE) {
        const std::size_t end = std::min(docs.size(), at + REINDEX_SLICE);
        system::axis_pipeline(built, axis.axis)
            ->ingest(documents_from(std::vector<Document>(docs.begin() + at, docs.begin() + end)));
        if (end < docs.size()) {
          admin_logger().info("[%s] %d/%d document(s) ingested", std::string(axis_name(axis.axis)), end, docs.size());
          kill_point("reindex:mid-axis");
        }
      }
      planned.status = std::to_string(docs.size()) + " docs";
      if (!planned.carried.empty()) {
        planned.status += " (" + std::to_string(planned.carried.size()) + " kept from the store)";
      }
    }
    // The records say what the collection holds now: a file that was gone is read again once back.
    ingestion::keep_records_to_stored(settings.persist_dir, collections[i], axis.axis, settings.project,
                                      planned.sources, planned.read);
    ingestion::clear_reindex_pending(settings.persist_dir, collections[i]);
    kill_point("reindex:between-axes");
  }
  std::cout << "Reindex complete for " << scope << ":\n";
  for (std::size_t i = 0; i < prose_axes().size(); ++i) {
    std::cout << "  " << text::ljust(std::string(axis_name(prose_axes()[i].axis)), 8) << ' ' << plan[i].status << '\n';
  }
  return 0;
}

}  // namespace kesto::admin
