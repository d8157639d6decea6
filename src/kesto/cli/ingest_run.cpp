#include "kesto/cli/ingest_run.hpp"

#include <set>
#include <system_error>

#include "kesto/cli/ingest_args.hpp"
#include "kesto/cli/ingest_cli.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/llm/runner_factory.hpp"
#include "kesto/system/write_lock.hpp"

namespace kesto::cli::ingest {

namespace stdfs = std::filesystem;
using ingestion::PathFilter;

stdfs::path resolved(const stdfs::path& p) {
  return paths::resolve_links_or_normal(p);
}

namespace {

Logger logger() {
  return get_logger("kesto");
}

// The location a path names as the settings read it (see paths::resolve_location), links not
// resolved.
std::string normalised(const stdfs::path& p) {
  auto location = paths::resolve_location(p.string());
  return location ? location->string() : std::string();
}

// A leading "~" or "~user" expanded to that home folder; anything else unchanged.
std::string expand_tilde(const std::string& text) {
  return paths::expand_user(text).value_or(text);
}

}  // namespace

SettingsOverrides scope_overrides(const args::ParsedArgs& args) {
  SettingsOverrides scope;
  if (!args.contains("persist_dir")) return scope;
  if (auto project = given_text(args, "project")) scope["project"] = *project;
  if (auto env = given_text(args, "environment")) scope["environment"] = *env;
  if (auto persist = given_text(args, "persist_dir")) scope["persist_dir"] = expand_tilde(*persist);
  return scope;
}

namespace {

// Refuses (exit 2) a --persist-dir that names another store than the one configured.
void check_store_flag(const args::ParsedArgs& args) {
  auto persist = given_text(args, "persist_dir");
  if (!persist) return;
  paths::bootstrap_persist_dir();
  // The store the settings will use: the process environment, then the env-file chain, then
  // <home>/data. Comparing against anything narrower would refuse the store the settings name
  // and accept one they would then override.
  const stdfs::path configured = paths::persist_dir();
  const std::string cli_path = expand_tilde(*persist);
  bool accepted = normalised(cli_path) == normalised(configured);
  if (!accepted) accepted = resolved(cli_path) == resolved(configured);
  if (!accepted) {
    logger().error(
        "--persist-dir %s conflicts with the configured store %s.\nChanging the store via the CLI is not allowed — "
        "use the kesto UI\nto migrate the store to a new location.\nRemove --persist-dir, or update "
        "KESTO_PERSIST_DIR in %s.",
        cli_path, configured.string(), (paths::kesto_home() / paths::ENV_FILENAME).string());
    throw ExitRequest{2};
  }
}

void warn_if_new_store(const Settings& settings) {
  const stdfs::path persist = settings.persist_dir;
  std::error_code ec;
  if (!stdfs::exists(persist / "projects.json", ec)) {
    logger().warning(
        "No projects.json under %s — creating a NEW store there. If you expected to add to an existing store, stop "
        "and pass --persist-dir (or set KESTO_PERSIST_DIR / KESTO_HOME): a second store assigns its own project "
        "ids, so its collection names will not match the server's.",
        resolved(persist).string());
  }
}

}  // namespace

Settings settings_for(const args::ParsedArgs& args) {
  paths::bootstrap_persist_dir();
  check_store_flag(args);
  Settings settings = load_settings(scope_overrides(args));
  warn_if_new_store(settings);
  // Held until the run ends, so that no maintenance command changes the project meanwhile.
  system::ProjectWriteLock::hold_for_process(settings.persist_dir, settings.project,
                                             "kesto-ingest " + args.subcommand());
  return settings;
}

std::shared_ptr<LlmRunner> build_agentic_runner(const args::ParsedArgs& args, const Settings& settings) {
  auto model = opt(args, "agentic");
  if (!model) return nullptr;
  auto effort = given_text(args, "reasoning_effort").value_or(INGEST_DEFAULT_EFFORT);
  std::shared_ptr<LlmRunner> runner;
  try {
    runner = llm::build_runner(model, settings, effort);
  } catch (const llm::RunnerBuildError& e) {
    logger().error("%s", e);
    throw ExitRequest{2};
  }
  if (!runner->is_available()) {
    logger().error(
        "Selected runner not ready: %s. Configure the required token/binary or omit --agentic to use the "
        "deterministic loader.",
        runner->describe());
    throw ExitRequest{2};
  }
  logger().info("Using agentic ingestion: %s", runner->describe());
  return runner;
}

int ingest_docs(RagPipeline& pipeline, const std::vector<Document>& docs, const std::string& label, bool replacing) {
  if (docs.empty()) {
    logger().warning("No %s documents to ingest.", label);
    return 1;
  }
  logger().info("Ingesting %d %s document(s)...", docs.size(), label);
  if (replacing) {
    pipeline.ingest_replacing(documents_from(docs));
  } else {
    pipeline.ingest(documents_from(docs));
  }
  logger().info("Done — %s collection refreshed.", label);
  return 0;
}

std::int64_t delete_docs(RagPipeline& pipeline, const std::vector<std::string>& ids) {
  SupportsDocumentDeletion* store = pipeline.document_deletion();
  if (store == nullptr) throw NotImplementedError("the vector store of this axis cannot delete documents");
  return store->delete_docs(ids);
}

std::int64_t delete_unless_replaced(RagPipeline& pipeline, const std::vector<std::string>& stale,
                                    const std::vector<Document>& docs) {
  std::set<std::string> replaced;
  for (const Document& doc : docs) replaced.insert(doc.id());
  std::vector<std::string> gone;
  for (const auto& id : stale) {
    if (!replaced.count(id)) gone.push_back(id);
  }
  if (!gone.empty()) delete_docs(pipeline, gone);
  return static_cast<std::int64_t>(stale.size());
}

std::vector<std::string> recorded_only(const std::vector<std::string>& stale,
                                       const std::function<bool(const std::string&)>& recorded) {
  std::vector<std::string> out;
  for (const auto& id : stale) {
    if (recorded(id)) out.push_back(id);
  }
  return out;
}

PathFilter both(PathFilter first, PathFilter second) {
  if (!second) return first;
  return [first, second](const stdfs::path& p) { return first(p) && second(p); };
}

void log_target(const Settings& settings, const system::KestoSystem& system, const std::string& collection) {
  const stdfs::path store = resolved(settings.persist_dir);
  const auto outside = paths::recorded_store_outside_home();
  // Only when the settings use that recorded store (no --persist-dir or settings source of
  // their own named another).
  if (!outside || resolved(*outside) != store) {
    logger().info("Target: project=%s (id=%s) env=%s collection=%s store=%s", settings.project, system.project_id,
                  system.environment, collection, store.string());
    return;
  }
  const stdfs::path home = paths::kesto_home();
  logger().info("Target: project=%s (id=%s) env=%s collection=%s store=%s (outside the home %s)", settings.project,
                system.project_id, system.environment, collection, store.string(), home.string());
  logger().warning(
      "The store %s recorded in %s lies outside the home %s: a copied or moved home still writes there. To use a "
      "store inside this home, set KESTO_PERSIST_DIR=data in that file.",
      store.string(), (home / paths::ENV_FILENAME).string(), home.string());
}

void forget(Value& manifest, const stdfs::path& path, const stdfs::path& source) {
  try {
    const auto rel = ingestion::relative_posix(path, source);
    if (manifest.is_object()) manifest.erase(rel);
  } catch (const std::exception&) {
  }
}

bool refuses_to_empty(const std::string& label, const stdfs::path& source, std::size_t total_files, std::size_t removed,
                      bool yes) {
  if (total_files != 0 || removed == 0 || yes) return false;
  logger().error(
      "No %s files in %s, but the manifest lists %d document(s) from it — refusing to remove them all. Check the "
      "folder, or add --yes to remove them.",
      label, source.string(), removed);
  return true;
}

}  // namespace kesto::cli::ingest
