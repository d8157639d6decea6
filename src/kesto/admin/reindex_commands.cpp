// reindex: the three prose collections of one project and environment dropped and ingested
// again with the embedding model configured now.

#include <functional>
#include <iostream>

#include "kesto/admin/commands.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/text.hpp"
#include "kesto/embedders/embed_meta.hpp"
#include "kesto/ingestion/bugs_loader.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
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

struct ProseAxis {
  const char* label;
  std::string Settings::*collection;
  std::string Settings::*folder;
  std::function<std::vector<Document>(const stdfs::path&)> load;
  std::shared_ptr<RagPipeline> system::KestoSystem::*pipeline;
};

const std::vector<ProseAxis>& prose_axes() {
  static const std::vector<ProseAxis> axes = {
      {"specs", &Settings::specs_collection, &Settings::specs_source_dir,
       [](const stdfs::path& dir) { return ingestion::load_specs(dir).collect(); }, &system::KestoSystem::specs},
      {"bugs", &Settings::bugs_collection, &Settings::bugs_source_dir,
       [](const stdfs::path& dir) { return ingestion::load_bugs(dir).collect(); }, &system::KestoSystem::bugs},
      {"devops", &Settings::devops_collection, &Settings::devops_source_dir,
       [](const stdfs::path& dir) { return ingestion::load_devops(dir); }, &system::KestoSystem::devops},
  };
  return axes;
}

// What one axis will be filled with: its documents, or the status of an axis left empty.
struct PlannedAxis {
  std::optional<std::vector<Document>> documents;
  std::string status;
};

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
  std::error_code ec;
  for (const auto& axis : prose_axes()) {
    const std::string& folder = settings.*axis.folder;
    const std::string collection = system::collection_name(record->id, env, settings.*axis.collection);
    PlannedAxis planned;
    std::string problem;
    if (!stdfs::exists(folder, ec)) {
      problem = "source dir not found (" + folder + ")";
      planned.status = "skipped (no source)";
    } else {
      try {
        planned.documents = axis.load(folder);
      } catch (const std::exception& e) {
        const std::string what = e.what();
        problem = "loader failed (" + what + ")";
        planned.status = "error: " + text::encode(text::decode_escaped(what).substr(0, 120));
      }
    }
    if (!planned.documents && stored_rows(settings, collection) > 0) {
      admin_logger().error("Reindex stopped before dropping anything: %s %s, and %s holds data that would be lost.",
                           axis.label, problem, collection);
      return 2;
    }
    if (!planned.documents && planned.status.starts_with("error")) {
      admin_logger().warning("[skip] %s: %s", axis.label, problem);
    } else if (!planned.documents) {
      admin_logger().info("[skip] %s: %s", axis.label, problem);
    }
    plan.push_back(std::move(planned));
  }

  if (!flag_arg(args, "force") &&
      !confirmed("Reindex will DROP and re-ingest specs/bugs/devops for " + scope + ". Proceed? [y/N] ")) {
    std::cout << "Aborted." << std::endl;
    return 0;
  }

  std::vector<std::string> dropped;
  for (const auto& axis : prose_axes()) {
    const std::string name = system::collection_name(record->id, env, settings.*axis.collection);
    drop_collection(settings, name);
    admin_logger().info("dropped collection %s", name);
    dropped.push_back(name);
  }
  Value models = embed_meta::load(settings.persist_dir);
  bool forgotten = false;
  for (const auto& name : dropped) {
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
    if (planned.documents) {
      (built.*axis.pipeline)->ingest(documents_from(*planned.documents));
      planned.status = std::to_string(planned.documents->size()) + " docs";
    }
  }
  std::cout << "Reindex complete for " << scope << ":\n";
  for (std::size_t i = 0; i < prose_axes().size(); ++i) {
    std::cout << "  " << text::ljust(prose_axes()[i].label, 8) << ' ' << plan[i].status << '\n';
  }
  return 0;
}

}  // namespace kesto::admin
