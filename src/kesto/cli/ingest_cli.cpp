#include "kesto/cli/ingest_cli.hpp"
#include "kesto/cli/ingest_repairs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kesto/core/clock.hpp"
#include "kesto/core/env_file.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/text.hpp"
#include "kesto/graph/canonicalize.hpp"
#include "kesto/graph/extractor.hpp"
#include "kesto/graph/ingest.hpp"
#include "kesto/ingestion/agents/copilot/bugs_agent.hpp"
#include "kesto/ingestion/agents/copilot/specs_agent.hpp"
#include "kesto/ingestion/bugs_loader.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/code_summary.hpp"
#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "kesto/llm/models_catalog.hpp"
#include "kesto/llm/runner_factory.hpp"
#include "kesto/pipelines/llamaindex_pipeline.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/preingest/staging.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/sources/bindings.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::cli {

namespace stdfs = std::filesystem;
using ingestion::IncrementalPlan;
using ingestion::PathFilter;

namespace {

Logger logger() {
  return get_logger("kesto");
}

// ---------------------------------------------------------------------------------------------
// Reading the parsed arguments: a field the chosen subcommand does not define reads as its
// default (none, false).

std::optional<std::string> opt(const args::ParsedArgs& args, const std::string& dest) {
  if (!args.contains(dest) || !args.has(dest)) return std::nullopt;
  const auto& v = args.get(dest);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

std::optional<std::string> given_text(const args::ParsedArgs& args, const std::string& dest) {
  auto v = opt(args, dest);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool flag(const args::ParsedArgs& args, const std::string& dest) {
  if (!args.contains(dest)) return false;
  const auto& v = args.get(dest);
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return false;
}

std::int64_t integer(const args::ParsedArgs& args, const std::string& dest, std::int64_t fallback) {
  if (!args.contains(dest) || !args.has(dest)) return fallback;
  return args.get_int(dest);
}

// ---------------------------------------------------------------------------------------------
// Paths.

// The path with links resolved, in normal form (a trailing separator makes no difference).
stdfs::path resolved(const stdfs::path& p) {
  return paths::resolve_links_or_normal(p);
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

// ---------------------------------------------------------------------------------------------
// Scope and store guard.

// The settings fields the scope flags of an axis subcommand name (--project, --env,
// --persist-dir); none for a subcommand without them (the binding subcommands' --project only
// chooses the binding's project). They win over the environment and the env files, for the
// settings, the snapshot step and the converter this run starts.
SettingsOverrides scope_overrides(const args::ParsedArgs& args) {
  SettingsOverrides scope;
  if (!args.contains("persist_dir")) return scope;
  if (auto project = given_text(args, "project")) scope["project"] = *project;
  if (auto env = given_text(args, "environment")) scope["environment"] = *env;
  if (auto persist = given_text(args, "persist_dir")) scope["persist_dir"] = expand_tilde(*persist);
  return scope;
}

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

Settings settings_for(const args::ParsedArgs& args) {
  paths::bootstrap_persist_dir();
  check_store_flag(args);
  Settings settings = load_settings(scope_overrides(args));
  warn_if_new_store(settings);
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Runners.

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

std::unique_ptr<graph::GraphExtractor> build_graph_extractor(const Settings& settings) {
  if (settings.graph_agentic_model.empty()) return std::make_unique<graph::GraphExtractor>();
  std::shared_ptr<LlmRunner> runner;
  try {
    runner = llm::build_runner(settings.graph_agentic_model, settings, std::string(INGEST_DEFAULT_EFFORT));
  } catch (const llm::RunnerBuildError& e) {
    logger().warning("Graph agentic runner unavailable (%s); deterministic-only graph extraction.", e);
    return std::make_unique<graph::GraphExtractor>();
  }
  // Which runner the graph step uses is the same for every batch and every axis of a run: said
  // once, as information, since a missing token is the usual local set-up rather than a fault.
  static std::once_flag told;
  if (!runner->is_available()) {
    std::call_once(told, [&] {
      logger().info("Graph agentic runner not ready (%s); deterministic-only graph extraction.", runner->describe());
    });
    return std::make_unique<graph::GraphExtractor>();
  }
  std::call_once(told, [&] { logger().info("Graph agentic runner: %s", runner->describe()); });
  return std::make_unique<graph::GraphExtractor>(
      [runner](const std::string& prompt) { return runner->run_json(prompt); });
}

// ---------------------------------------------------------------------------------------------
// Batch ingest.

// `replacing`: the documents may be stored already, and each replaces its stored chunks
// (RagPipeline::ingest_replacing).
int ingest_docs(RagPipeline& pipeline, const std::vector<Document>& docs, const std::string& label,
                bool replacing = false) {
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

// Deletes every chunk of the documents from the axis's store (or from the pipeline itself when
// it keeps its chunks without a store of its own); the count of ids given.
std::int64_t delete_docs(RagPipeline& pipeline, const std::vector<std::string>& ids) {
  SupportsDocumentDeletion* store = pipeline.document_deletion();
  if (store == nullptr) throw NotImplementedError("the vector store of this axis cannot delete documents");
  return store->delete_docs(ids);
}

// Deletes the stale documents that `docs` does not bring back; those it brings back keep their
// old chunks until their new ones replace them in one transaction, so a reader never finds a
// changed document missing. The count of stale ids given, as delete_docs counts.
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

// The ids of `stale` that an earlier run recorded, in order: a file new to this run has nothing
// stored, so it is neither pruned nor counted as pruned.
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

// ---------------------------------------------------------------------------------------------
// Conversion front-end and staged-source filter.

struct FrontEnd {
  bool proceed = true;
  stdfs::path source;
  bool staged = false;
  // The source key of the folder converted into the staging tree; none when the run was given
  // the staging tree itself (or a folder in it), or reads its folder unconverted.
  std::optional<std::string> converted_key = std::nullopt;
};

// The converter beside the running executable, when it is installed.
std::optional<stdfs::path> find_converter() {
  const stdfs::path scripts_dir = process::executable_dir();
  for (const char* name : {"kesto-convert", "kesto-convert.exe"}) {
    std::error_code ec;
    if (stdfs::exists(scripts_dir / name, ec)) return scripts_dir / name;
  }
  return std::nullopt;
}

int run_auto_convert(const stdfs::path& source, const std::string& axis, const std::string& project,
                     const SettingsOverrides& scope) {
  const stdfs::path scripts_dir = process::executable_dir();
  const std::optional<stdfs::path> exe = find_converter();
  if (!exe) {
    logger().warning(
        "kesto-convert not found in %s — skipping auto-convert for '%s'. Install with: cmake --build <build dir> "
        "--target kesto-convert (the optional conversion component; it must sit beside kesto-ingest)",
        scripts_dir.string(), axis);
    return 0;
  }
  const std::vector<std::string> cmd{exe->string(), "--src", source.string(), "--axis", axis, "--project", project};
  logger().info("Auto-convert (%s): %s", axis, text::join(cmd, " "));
  process::RunOptions options;
  options.env = environment_with(scope);
  // The converter's report and messages appear in our own output, as it writes them.
  options.on_stdout_line = [](std::string_view line) { std::cout << line << '\n' << std::flush; };
  options.on_stderr_line = [](std::string_view line) { std::cerr << line << '\n' << std::flush; };
  return process::run(cmd, options).exit_code;
}

FrontEnd auto_convert_if_needed(const stdfs::path& source, const std::string& axis, const Settings& settings,
                                const SettingsOverrides& scope) {
  const stdfs::path staging = paths::staging_axis_dir(settings.project, axis);
  std::error_code ec;
  const stdfs::path source_resolved = resolved(source);
  const bool staging_exists = stdfs::exists(staging, ec);
  const stdfs::path staging_resolved = staging_exists ? resolved(staging) : staging;
  if (source_resolved == staging_resolved) return {.source = staging, .staged = true};
  if (staging_exists) {
    for (auto p = source_resolved.parent_path(); !p.empty(); p = p.parent_path()) {
      if (p == staging_resolved) {
        logger().info(
            "%s is inside the '%s' staging tree — ingesting from the axis root %s so doc ids stay stable across runs.",
            source.string(), axis, staging.string());
        return {.source = staging, .staged = true};
      }
      if (p == p.parent_path()) break;
    }
  }
  // Bug files are already the loader's JSON; converting them would rename them to Markdown,
  // which the bugs planner never sees, and an incremental run would then prune the whole axis.
  if (axis == "bugs") {
    logger().info("%s is outside the 'bugs' staging tree — reading its bug JSON files directly (no conversion).",
                  source.string());
    return {.source = source};
  }
  const int rc = run_auto_convert(source, axis, settings.project, scope);
  if (rc < 0) {
    // The converter died part way: its subtree holds only some files, and ingesting it would
    // drop the documents of the rest.
    logger().error("kesto-convert was killed by signal %s for '%s' axis \u2014 ingest aborted.",
                   process::signal_name(-rc), axis);
    return {.proceed = false, .source = source};
  }
  if (rc == 2) {
    logger().error("kesto-convert fatal (exit 2) for '%s' axis — ingest aborted.", axis);
    return {.proceed = false, .source = source};
  }
  if (rc == 1) {
    logger().warning(
        "kesto-convert flagged some '%s' files (low confidence) — proceeding with ingest (human review recommended).",
        axis);
  }
  if (stdfs::is_directory(staging, ec)) {
    return {.source = staging, .staged = true, .converted_key = preingest::source_index::source_key(source)};
  }
  logger().warning("Staging dir not found after kesto-convert — ingesting from %s", source.string());
  return {.source = source};
}

// Whether the staging source index of the axis exists and reads as a version-1 index.
bool staging_index_usable(const std::string& project, const std::string& axis) {
  const auto path = preingest::source_index::index_path(project, axis);
  if (!fs::is_regular_file(path)) return false;
  try {
    Value data = json::parse(fs::read_utf8(path));
    return data.is_object() && data.contains("version") && data["version"] == preingest::source_index::INDEX_VERSION &&
           data.contains("sources") && data["sources"].is_object();
  } catch (const std::exception&) {
    return false;
  }
}

struct StagedFilter {
  bool usable = true;
  PathFilter filter;  // empty: no restriction
};

StagedFilter staged_filter(const stdfs::path& axis_root, const std::string& project, const std::string& axis,
                           bool staged) {
  if (!staged) return {};
  // Without a readable index every staged file would look foreign, and planning against the
  // manifest would delete every stored document of the axis; stop instead.
  if (!staging_index_usable(project, axis)) {
    logger().error(
        "Staging source index missing or unreadable at %s — refusing to ingest from %s, since every stored '%s' "
        "document would be pruned. Re-run the convert step for the source (kesto-ingest re-runs it for you when "
        "--path is outside the staging tree).",
        preingest::source_index::index_path(project, axis).string(), axis_root.string(), axis);
    return {false, {}};
  }
  const auto keys = preingest::source_index::known_keys(project, axis);
  const auto orphans = preingest::source_index::orphan_paths(axis_root, keys);
  if (!orphans.empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < orphans.size() && i < 3; ++i) names.push_back(orphans[i].filename().string());
    logger().warning(
        "Skipping %d staging entr(ies) under %s that belong to no registered source (residue of the pre-partition "
        "layout): %s%s. Remove them with: kesto-convert --axis %s --project %s --prune-orphans",
        orphans.size(), axis_root.string(), text::join(names, ", "), orphans.size() > 3 ? "…" : "", axis, project);
  }
  if (keys.empty()) {
    logger().warning(
        "No registered sources for '%s' under %s — nothing will be ingested. Re-run the convert step (kesto-ingest "
        "re-runs it for you when --path is outside the staging tree).",
        axis, axis_root.string());
  } else {
    std::vector<std::string> sorted(keys.begin(), keys.end());
    logger().info("Staged sources for '%s': %d (%s)", axis, keys.size(), text::join(sorted, ", "));
  }
  return {true, preingest::source_index::staged_path_filter(axis_root, keys)};
}

std::int64_t count_staged_files(const stdfs::path& axis_root, const PathFilter& path_filter) {
  std::error_code ec;
  if (!stdfs::is_directory(axis_root, ec)) return 0;
  std::int64_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(axis_root, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!stdfs::is_regular_file(it->path(), sec)) continue;
    if (!path_filter || path_filter(it->path())) ++n;
  }
  return n;
}

// The accepted count, or -1 to refuse the run.
std::int64_t check_full_threshold(const stdfs::path& axis_root, const PathFilter& path_filter, const std::string& axis,
                                  bool yes) {
  const auto accepted = count_staged_files(axis_root, path_filter);
  const auto total = count_staged_files(axis_root, {});
  logger().info("staging %s: %d file(s) will be ingested (%d accepted, %d orphan/ignored)", axis_root.string(), total,
                accepted, total - accepted);
  if (accepted > FULL_WARN_THRESHOLD && !yes) {
    logger().error(
        "--full would ingest %d files from staging %s. If this is intentional, add --yes to proceed. Otherwise check "
        "the staging tree for leftover residue (kesto-convert --status --axis %s --project <proj>).",
        accepted, axis_root.string(), axis);
    return -1;
  }
  return accepted;
}

// ---------------------------------------------------------------------------------------------
// Prose axes.

struct ProseAxis {
  std::string label;  // "specs", "bugs", "devops"
  std::string title;  // "Specs", "Bugs", "DevOps"
  std::string Settings::*source_setting;
  std::string Settings::*collection_setting;
  std::shared_ptr<RagPipeline> system::KestoSystem::*pipeline;
  std::optional<std::string> glob;  // none: the planner's default
  bool spec_file_filter = false;
  bool builds_runner = false;
  ingestion::DocIdFn doc_id;
  std::function<Document(const stdfs::path& path, const stdfs::path& source)> read_one;
  std::function<std::vector<Document>(const stdfs::path& source, const std::shared_ptr<LlmRunner>& runner,
                                      const PathFilter& filter)>
      load_all;
};

const ProseAxis& specs_axis() {
  static const ProseAxis a{
      "specs",
      "Specs",
      &Settings::specs_source_dir,
      &Settings::specs_collection,
      &system::KestoSystem::specs,
      std::string("**/*"),
      true,
      true,
      [](const stdfs::path& p, const stdfs::path& root) { return ingestion::spec_doc_id(p, root); },
      [](const stdfs::path& p, const stdfs::path& root) { return ingestion::parse_spec(p, root); },
      [](const stdfs::path& source, const std::shared_ptr<LlmRunner>& runner, const PathFilter& filter) {
        if (runner) return ingestion::CopilotSpecsAgent(runner).ingest(source);
        return ingestion::load_specs(source, filter).collect();
      }};
  return a;
}

const ProseAxis& bugs_axis() {
  static const ProseAxis a{
      "bugs",
      "Bugs",
      &Settings::bugs_source_dir,
      &Settings::bugs_collection,
      &system::KestoSystem::bugs,
      std::string("**/*.json"),
      false,
      true,
      [](const stdfs::path& p, const stdfs::path&) { return ingestion::bug_doc_id(p); },
      [](const stdfs::path& p, const stdfs::path&) { return ingestion::parse_bug(p); },
      [](const stdfs::path& source, const std::shared_ptr<LlmRunner>& runner, const PathFilter& filter) {
        if (runner) return ingestion::CopilotBugsAgent(runner).ingest(source);
        return ingestion::load_bugs(source, filter).collect();
      }};
  return a;
}

const ProseAxis& devops_axis() {
  static const ProseAxis a{
      "devops", "DevOps", &Settings::devops_source_dir, &Settings::devops_collection, &system::KestoSystem::devops,
      std::nullopt, false, false,
      // The loader's own rule, so the manifest names the ids the chunks are stored under.
      [](const stdfs::path& p, const stdfs::path& root) { return ingestion::devops_doc_id(p, root); },
      [](const stdfs::path& p, const stdfs::path& root) { return ingestion::parse_devops(p, root); },
      [](const stdfs::path& source, const std::shared_ptr<LlmRunner>&, const PathFilter& filter) {
        return ingestion::load_devops(source, filter);
      }};
  return a;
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

// Removes a file from the manifest to be saved, so the next run reads it again.
void forget(Value& manifest, const stdfs::path& path, const stdfs::path& source) {
  try {
    const auto rel = ingestion::relative_posix(path, source);
    if (manifest.is_object()) manifest.erase(rel);
  } catch (const std::exception&) {
  }
}

// An incremental or full run that found no file to read while its manifest still names
// documents would remove every one of them: most often the folder is the wrong one, or is
// empty for a moment. Such a run stops unless the operator confirmed it with --yes.
bool refuses_to_empty(const std::string& label, const stdfs::path& source, std::size_t total_files, std::size_t removed,
                      bool yes) {
  if (total_files != 0 || removed == 0 || yes) return false;
  logger().error(
      "No %s files in %s, but the manifest lists %d document(s) from it — refusing to remove them all. Check the "
      "folder, or add --yes to remove them.",
      label, source.string(), removed);
  return true;
}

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
  stdfs::path manifest_path;
  std::string source;  // the folder, resolved, as recorded in its manifest
  // The single manifest of earlier versions. A folder without a manifest of its own is planned
  // against it, so the files it describes count as unchanged; which folder it described is not
  // recorded, so none of its entries counts as vanished, and the entries a folder took over are
  // removed from it once that folder's own manifest is saved.
  stdfs::path legacy_path;
  bool migrating = false;
  std::map<std::string, std::string> held;  // doc id -> folder, of other existing folders
  // doc id -> (manifest, relative path) of folders that let their ids go, and their manifests
  std::multimap<std::string, std::pair<stdfs::path, std::string>> released;
  std::map<stdfs::path, ingestion::StagingScope> gone_folders;

  // The manifest this run plans against.
  const stdfs::path& planned_path() const { return migrating ? legacy_path : manifest_path; }

  // The document id of a manifest entry, or none for an entry without a usable one.
  std::optional<std::string> id_of(const std::string& rel, const Value& entry) const {
    if (code) return rel;
    if (!entry.is_object() || !entry.contains("doc_id") || !entry["doc_id"].is_string()) return std::nullopt;
    return entry["doc_id"].get<std::string>();
  }

  Value load(const stdfs::path& path) const {
    return code ? ingestion::load_manifest(path) : ingestion::load_staging_ingest_manifest(path);
  }

  void save(const stdfs::path& path, const Value& entries, const ingestion::ManifestOrigin& origin) const {
    if (code) {
      ingestion::save_code_scope_manifest(path, entries, origin);
    } else {
      ingestion::save_staging_scope_manifest(path, entries, origin.source, origin.pipeline);
    }
  }
};

// `converted`: the source keys of the staging index when the run reads the staging tree; a
// folder read directly has the same key as its staged subtree.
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

void warn_held(const std::string& rel, const std::string& id, const std::string& folder) {
  logger().warning(
      "skipping %s: document id %r is already ingested from %s — give the file an id of its own to keep both; it is "
      "tried again on the next run.",
      rel.substr(rel.rfind('/') + 1), id, folder);
}

// Drops from a manifest to be saved every file whose id another folder holds (warning), so that
// it is neither ingested nor recorded, and is tried again on the next run.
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

// Drops from the plan every file about to be ingested whose id another folder holds (warning,
// and kept out of the manifest so that it is tried again), and every vanished id that another
// folder still holds. `every_file`: a full run, which reads all files, not only changed ones.
void respect_other_folders(IncrementalPlan& plan, const FolderScope& scope, const stdfs::path& source,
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

// After this folder's manifest was saved: the ids it now holds leave the manifests of folders
// that are gone, and the entries it took over leave the manifest of earlier versions.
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

// Whether the manifest a run plans against was written under another pipeline than this run's,
// while it lists documents (read only then, by `listed`): that pipeline's table holds them, this
// one's need not. Warns that the run goes full when so.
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

// The tables of the store's vector database as they are before this run opens a collection
// (opening one creates its table), lower-cased like the engine compares them.
std::set<std::string> stored_tables(const stdfs::path& persist_dir) {
  std::set<std::string> names;
  if (!fs::is_regular_file(persist_dir / stores::vectordb::kDatabaseFileName)) return names;
  stores::vectordb::Database database(persist_dir, stores::vectordb::OpenMode::existing);
  for (const auto& name : database.table_names()) names.insert(text::ascii_lower(name));
  return names;
}

// Whether the store lost the documents that the collection's manifest says it holds: its table
// was missing before this run, or it holds no chunk, while the manifest lists documents (read
// only then, by `listed`). Warns that the run goes full when so.
bool store_lost_documents(const std::set<std::string>& tables_before, const std::string& collection,
                          RagPipeline& pipeline, const std::function<std::size_t()>& listed) {
  // Which table of the store directory holds the chunks is each pipeline's own storage layout,
  // held against the directory as it was before this run built the pipeline.
  std::string table = collection;
  SupportsRowCount* counted = nullptr;
  if (auto* default_pipeline = dynamic_cast<pipelines::DefaultPipeline*>(&pipeline)) {
    table = stores::LanceStore::table_name_for(collection);
    counted = dynamic_cast<SupportsRowCount*>(&default_pipeline->store());
  } else if (auto* alternative = dynamic_cast<pipelines::LlamaIndexPipeline*>(&pipeline)) {
    table = alternative->table_name();
    counted = alternative;
  }
  const bool had_table = tables_before.count(text::ascii_lower(table)) != 0;
  if (had_table) {
    if (counted == nullptr || counted->count_rows() > 0) return false;
  }
  const std::size_t documents = listed();
  if (documents == 0) return false;
  logger().warning(
      "The store holds no chunks of %s, but its manifest lists %d document(s) — the store lost its data; running a "
      "full ingest instead of an incremental one.",
      collection, documents);
  return true;
}

// The number of documents that the manifest of the axis's staging tree lists from the staged
// copy of `folder`, before a conversion replaces that copy; 0 when the project is not registered.
std::size_t staged_documents_of(const Settings& settings, const ProseAxis& axis, const stdfs::path& folder) {
  try {
    system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
    const system::ProjectRecord* record = registry.get(settings.project);
    if (record == nullptr) return 0;
    const std::string collection =
        system::collection_name(record->id, settings.environment, settings.*axis.collection_setting);
    const std::string staging_key =
        preingest::source_index::source_key(paths::staging_axis_dir(settings.project, axis.label));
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

int run_prose(const args::ParsedArgs& args, const ProseAxis& axis) {
  Settings settings = settings_for(args);
  stdfs::path source = given_text(args, "path").value_or(settings.*axis.source_setting);
  std::error_code ec;
  if (!stdfs::is_directory(source, ec)) {
    throw FileNotFoundError(axis.label + " source directory not found: " + source.string());
  }
  // The folder as the user gave it: what every message about its content names.
  const stdfs::path given = source;
  const bool yes = flag(args, "yes");
  // A folder that now converts to nothing would have its staged copy emptied by the converter,
  // and a later run of any folder would then prune its documents: stop before converting.
  if (!yes && axis.label != "bugs" && find_converter() && !preingest::stages_any_file(source)) {
    if (refuses_to_empty(axis.label, given, 0, staged_documents_of(settings, axis, source), false)) return 2;
  }
  const FrontEnd front = auto_convert_if_needed(source, axis.label, settings, scope_overrides(args));
  if (!front.proceed) return 2;
  source = front.source;
  const StagedFilter staged = staged_filter(source, settings.project, axis.label, front.staged);
  if (!staged.usable) return 2;
  const PathFilter& staged_only = staged.filter;

  const std::set<std::string> tables_before = stored_tables(settings.persist_dir);
  system::KestoSystem system = system::build_system(settings, system::BuildOptions{.auto_register = true});
  const std::string collection = system.effective_prefix() + "_" + settings.*axis.collection_setting;
  log_target(settings, system, collection);
  std::shared_ptr<LlmRunner> runner = axis.builds_runner ? build_agentic_runner(args, settings) : nullptr;
  RagPipeline& pipeline = *(system.*axis.pipeline);
  // One run at a time plans, writes and records a collection: its manifests change under this lock.
  const fs::FileLock manifests_lock(stdfs::path(settings.persist_dir) / ingestion::staging_manifest_name(collection));
  const bool refilled = finish_interrupted_reindex(settings, system, axis.label, collection);
  mend_graph(system, settings);

  const FolderScope scope = folder_scope(
      settings.persist_dir, collection, source,
      front.staged ? preingest::source_index::known_keys(settings.project, axis.label) : std::set<std::string>{},
      false);
  ingestion::StagingPlanOptions plan_options;
  plan_options.doc_id_fn = axis.doc_id;
  if (axis.glob) plan_options.glob = *axis.glob;
  plan_options.path_filter = axis.spec_file_filter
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
      share = keep_other_sources(plan, scope.load(scope.planned_path()), *front.converted_key, settings.project,
                                 axis.label);
    } else {
      share = {static_cast<std::size_t>(plan.total_files), plan.deleted_doc_ids.size()};
    }
    return plan;
  };
  auto save = [&](const IncrementalPlan& plan) {
    ingestion::save_staging_scope_manifest(scope.manifest_path, plan.next_manifest, scope.source, settings.pipeline);
    settle_scopes(scope, plan.next_manifest);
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
    if (asked_full && check_full_threshold(source, staged_only, axis.label, yes) < 0) return 1;
    IncrementalPlan plan = plan_scope(true);
    if (refuses_to_empty(axis.label, given, share.files, share.removed, yes)) return 2;
    if (!plan.deleted_doc_ids.empty()) {
      const auto deleted = delete_docs(pipeline, plan.deleted_doc_ids);
      maybe_prune_graph(system, settings, plan.deleted_doc_ids, axis.label);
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
    std::vector<Document> docs =
        axis.load_all(source, runner, duplicates.empty() ? staged_only : both(unique, staged_only));
    std::erase_if(docs, [&](const Document& d) { return scope.held.count(d.id()) != 0; });
    const int rc = ingest_docs(pipeline, docs, axis.label);
    if (rc == 0) {
      maybe_ingest_graph(system, settings, docs, axis.label);
      save(plan);
    }
    return rc;
  }

  IncrementalPlan plan = plan_scope(false);
  if (share.files == 0 && share.removed == 0) {
    logger().warning("No %s files in %s — nothing to ingest from it.", axis.label, given.string());
    if (plan.is_noop() && front.staged) return 0;
  }
  if (plan.is_noop()) {
    // Counted in the folder the user gave, not across the staged copies of other folders.
    logger().info("%s up to date — %d file(s), 0 changed.", axis.title,
                  front.converted_key ? static_cast<std::int64_t>(share.files) : plan.total_files);
    return 0;
  }
  if (refuses_to_empty(axis.label, given, share.files, share.removed, yes)) return 2;
  const auto stale = plan.stale_doc_ids();
  const std::set<std::string> recorded = recorded_prose_ids(settings.persist_dir, collection, scope);
  const auto pruned = recorded_only(stale, [&](const std::string& id) { return recorded.count(id) != 0; });
  maybe_prune_graph(system, settings, pruned, axis.label);
  std::vector<Document> docs;
  for (const auto& path : plan.changed_paths) {
    try {
      docs.push_back(axis.read_one(path, source));
    } catch (const OSError& e) {
      logger().warning("skipping %s: %s", user_name(path, source), in_user_terms(e.what(), path, source));
      // The file could not be read at all, so its signature says nothing of its content: the
      // next run reads it again.
      forget(plan.next_manifest, path, source);
    } catch (const std::exception& e) {
      // Read but not usable (not UTF-8, not JSON, bad front matter): its signature is kept, so
      // it is skipped until it changes.
      logger().warning("skipping %s: %s", user_name(path, source), in_user_terms(e.what(), path, source));
    }
  }
  delete_unless_replaced(pipeline, stale, docs);
  logger().info("Incremental %s ingest: %d changed, %d removed (of %d file(s)).", axis.label, plan.changed_paths.size(),
                plan.deleted_doc_ids.size(), plan.total_files);
  const int rc = docs.empty() ? 0 : ingest_docs(pipeline, docs, axis.label, true);
  if (rc == 0) {
    maybe_ingest_graph(system, settings, docs, axis.label);
    save(plan);
    logger().info("Manifest updated (%d stale doc(s) pruned).", pruned.size());
  }
  return rc;
}

int cmd_specs(const args::ParsedArgs& args) {
  return run_prose(args, specs_axis());
}
int cmd_bugs(const args::ParsedArgs& args) {
  return run_prose(args, bugs_axis());
}
int cmd_devops(const args::ParsedArgs& args) {
  return run_prose(args, devops_axis());
}

// ---------------------------------------------------------------------------------------------
// Code axis.

bool blank(const std::optional<Document>& doc) {
  return !doc || text::is_blank(doc->text());
}

// The stored ids of files that are gone: their code documents and their summaries.
std::vector<std::string> with_summaries(const std::vector<std::string>& ids) {
  std::vector<std::string> out = ids;
  for (const auto& id : ids) out.push_back(id + "#summary");
  return out;
}

// "a, b, c" of the first `shown` items, then ", and N more".
std::string some_of(const std::vector<std::string>& items, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > shown) out += ", and " + std::to_string(items.size() - shown) + " more";
  return out;
}

// What a code run left out of the tree at `source`, by reason, logged at the end of the run so
// that a tree of mostly unsupported files never reads as done in silence. Nothing when the run
// read every file.
void log_code_skips(const stdfs::path& source) {
  const ingestion::CodeTreeSkips skips = ingestion::survey_code_tree(source);
  std::vector<std::string> reasons;
  if (!skips.by_extension.empty()) {
    std::vector<std::pair<std::string, std::size_t>> counts(skips.by_extension.begin(), skips.by_extension.end());
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::size_t files = 0;
    std::vector<std::string> named;
    for (const auto& [ext, count] : counts) {
      files += count;
      named.push_back((ext.empty() ? std::string("(no extension)") : ext) + " " + std::to_string(count));
    }
    reasons.push_back("not a code language " + std::to_string(files) + " (" + some_of(named, 12) + ")");
  }
  if (!skips.oversized.empty()) {
    reasons.push_back("over the size limit of " + std::to_string(ingestion::MAX_FILE_BYTES) + " bytes " +
                      std::to_string(skips.oversized.size()) + " (" + some_of(skips.oversized, 10) + ")");
  }
  if (skips.excluded_endings) {
    reasons.push_back("generated, minified or test file " + std::to_string(skips.excluded_endings));
  }
  if (skips.not_regular) {
    reasons.push_back("link out of the tree or not a regular file " + std::to_string(skips.not_regular));
  }
  if (!reasons.empty()) {
    std::string joined;
    for (const auto& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
    logger().info("Skipped %d file(s) of %s: %s.", skips.files(), source.string(), joined);
  }
  if (!skips.excluded_folders.empty()) {
    logger().info("Excluded folder(s) not read: %s.", some_of(skips.excluded_folders, 10));
  }
}

int cmd_code(const args::ParsedArgs& args) {
  Settings settings = settings_for(args);
  const stdfs::path source = given_text(args, "path").value_or(settings.code_source_dir);
  const std::set<std::string> tables_before = stored_tables(settings.persist_dir);
  system::KestoSystem system = system::build_system(settings, system::BuildOptions{.auto_register = true});
  const std::string collection = system.effective_prefix() + "_" + settings.code_collection;
  log_target(settings, system, collection);
  std::shared_ptr<LlmRunner> runner = build_agentic_runner(args, settings);
  RagPipeline& pipeline = *system.code;
  // One run at a time plans, writes and records the collection: its manifests change under this lock.
  const fs::FileLock manifest_lock(stdfs::path(settings.persist_dir) / ingestion::manifest_name(collection));
  mend_graph(system, settings);

  if (runner) {
    std::vector<Document> docs = ingestion::load_code(source);
    const std::string language = given_text(args, "summary_lang").value_or(settings.code_summary_language);
    std::vector<Document> summaries = ingestion::summarize_code_docs(docs, *runner, language);
    std::vector<Document> all = docs;
    all.insert(all.end(), summaries.begin(), summaries.end());
    const int rc = ingest_docs(pipeline, all, "code");
    if (rc == 0) maybe_ingest_graph(system, settings, docs, "code");
    log_code_skips(source);
    return rc;
  }

  const FolderScope scope = folder_scope(settings.persist_dir, collection, source, {}, true);
  const ingestion::ManifestOrigin origin{scope.source, settings.pipeline};
  auto save = [&](const Value& files) {
    ingestion::save_code_scope_manifest(scope.manifest_path, files, origin);
    settle_scopes(scope, files);
  };
  auto listed = [&] { return scope.load(scope.planned_path()).size(); };
  const bool full = flag(args, "full");
  const bool switched = !full && pipeline_switched(scope.planned_path(), settings.pipeline, collection, listed);
  const bool lost = !full && !switched && store_lost_documents(tables_before, collection, pipeline, listed);
  if (!full && !lost && !switched) {
    IncrementalPlan plan = ingestion::plan_code_ingest(source, scope.planned_path());
    if (scope.migrating) plan.deleted_doc_ids.clear();
    respect_other_folders(plan, scope, source, false);
    if (plan.is_noop()) {
      logger().info("Code axis up to date — %d file(s), 0 changed.", plan.total_files);
      log_code_skips(source);
      return 0;
    }
    if (refuses_to_empty("code", source, static_cast<std::size_t>(plan.total_files), plan.deleted_doc_ids.size(),
                         flag(args, "yes"))) {
      return 2;
    }
    std::vector<std::string> stale = plan.stale_doc_ids();
    // A deleted file's summary goes with it; a changed file keeps its summary until re-summarised.
    for (const auto& id : plan.deleted_doc_ids) stale.push_back(id + "#summary");
    // Files new to this run have nothing stored to prune.
    const Value recorded = scope.load(scope.planned_path());
    auto was_recorded = [&](const std::string& id) { return recorded.contains(id); };
    maybe_prune_graph(system, settings, recorded_only(plan.stale_doc_ids(), was_recorded), "code");
    std::vector<Document> docs;
    for (const auto& path : plan.changed_paths) {
      std::optional<Document> doc;
      try {
        doc = ingestion::parse_code_checked(path, source);
      } catch (const OSError& e) {
        // Its signature comes from a status call and says nothing of whether it can be read:
        // left out of the manifest, it is read again on the next run.
        logger().warning("skipping %s: %s — it will be retried on the next run", path.filename().string(), e);
        forget(plan.next_manifest, path, source);
        continue;
      } catch (const ingestion::DocumentSkipped& e) {
        logger().warning("skipping %s: %s — skipped until it changes", path.filename().string(), e.what());
        continue;
      }
      if (!doc) {
        logger().warning("skipping %s: not UTF-8 text — skipped until it changes", path.filename().string());
        continue;
      }
      if (!blank(doc)) docs.push_back(std::move(*doc));
    }
    delete_unless_replaced(pipeline, stale, docs);
    const auto pruned = recorded_only(stale, [&](const std::string& id) {
                          return was_recorded(id.ends_with("#summary") ? id.substr(0, id.size() - 8) : id);
                        }).size();
    logger().info("Incremental code ingest: %d changed, %d removed (of %d file(s)).", plan.changed_paths.size(),
                  plan.deleted_doc_ids.size(), plan.total_files);
    const int rc = docs.empty() ? 0 : ingest_docs(pipeline, docs, "code", true);
    if (rc == 0) {
      maybe_ingest_graph(system, settings, docs, "code");
      save(plan.next_manifest);
      logger().info("Manifest updated (%d stale doc(s) pruned).", pruned);
    }
    log_code_skips(source);
    return rc;
  }

  logger().info("Full code ingest: streaming from %s", source.string());
  Value signatures = ingestion::scan_signatures(source);
  drop_held(signatures, scope);
  if (signatures.empty()) {
    logger().warning("No code files found at %s — nothing to ingest.", source.string());
    log_code_skips(source);
    return 1;
  }
  const auto total = signatures.size();
  // Files of the previous run that are gone: their chunks, summaries and graph nodes go now,
  // before the checkpoints replace the manifest that names them.
  {
    // A folder planned against the manifest of earlier versions does not know which of its
    // entries were its own, so it lets none of them go.
    const Value previous = scope.migrating ? Value::object() : scope.load(scope.manifest_path);
    // A map keeps its members in a vector: asking it for each key of a large tree costs n².
    std::unordered_set<std::string_view> scanned;
    scanned.reserve(signatures.size());
    for (auto it = signatures.begin(); it != signatures.end(); ++it) scanned.insert(it.key());
    std::vector<std::string> gone;
    for (const auto& item : previous.items()) {
      if (scanned.count(item.key()) == 0 && scope.held.count(item.key()) == 0 &&
          stores::is_acceptable_doc_id(item.key())) {
        gone.push_back(item.key());
      }
    }
    if (!gone.empty()) {
      const auto deleted = delete_docs(pipeline, with_summaries(gone));
      maybe_prune_graph(system, settings, gone, "code");
      logger().info("--full: pruned %d stale doc(s).", deleted);
    }
  }
  logger().info("Source tree: %d file(s) to embed (checkpoint every %d)", total, CODE_CHECKPOINT_FILES);
  ingestion::ManifestWriter checkpoint(scope.manifest_path, origin);
  std::vector<Document> batch;
  std::vector<std::pair<std::string, std::string>> batch_signatures;
  std::size_t stored = 0;
  auto store_batch = [&]() {
    pipeline.ingest(documents_from(batch));
    maybe_ingest_graph(system, settings, batch, "code");
    for (const auto& [rel, signature] : batch_signatures) checkpoint.record(rel, signature);
    stored += batch.size();
    batch.clear();
    batch_signatures.clear();
  };
  for (const auto& item : signatures.items()) {
    std::optional<Document> doc;
    try {
      doc = ingestion::parse_code_checked(ingestion::join_rel(source, item.key()), source);
    } catch (const OSError& e) {
      // Not recorded: the next incremental run retries it.
      logger().warning("skipping %s: %s — it will be retried on the next run", item.key(), e);
      continue;
    } catch (const ingestion::DocumentSkipped& e) {
      logger().warning("skipping %s: %s — skipped until it changes", item.key(), e.what());
      checkpoint.record(item.key(), item.value().get<std::string>());
      continue;
    }
    if (!doc) logger().warning("skipping %s: not UTF-8 text — skipped until it changes", item.key());
    if (blank(doc)) {
      checkpoint.record(item.key(), item.value().get<std::string>());
      continue;
    }
    batch.push_back(std::move(*doc));
    batch_signatures.emplace_back(item.key(), item.value().get<std::string>());
    if (batch.size() >= CODE_CHECKPOINT_FILES) {
      store_batch();
      checkpoint.save();
      logger().info("Checkpoint: %d/%d file(s) ingested", stored, total);
    }
  }
  if (!batch.empty()) store_batch();
  checkpoint.save();
  settle_scopes(scope, scope.load(scope.manifest_path));
  logger().info("Done: %d/%d file(s) ingested, manifest saved.", stored, total);
  log_code_skips(source);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// all, bindings and workspace.

int cmd_all(const args::ParsedArgs& args) {
  int rc = cmd_specs(args);
  rc |= cmd_bugs(args);
  rc |= cmd_devops(args);
  return rc;
}

int cmd_set_default(const args::ParsedArgs& args) {
  const std::string slug = args.get_string("project");
  const stdfs::path env_path = ".env";
  const auto old = env_file::commit_change(env_path, "KESTO_PROJECT", slug);
  const std::string shown = (stdfs::current_path() / env_path).string();
  if (!old) {
    logger().info("Set default project: KESTO_PROJECT=%s (added to %s)", slug, shown);
  } else if (*old != slug) {
    logger().info("Updated default project: %s → %s in %s", *old, slug, shown);
  } else {
    logger().info("Default project already %s — no change.", slug);
  }
  return 0;
}

int cmd_bindings(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  auto bindings = sources::load_bindings(settings.persist_dir);
  if (auto filter = opt(args, "project")) {
    std::erase_if(bindings, [&](const sources::SourceBinding& b) { return b.project != *filter; });
  }
  if (bindings.empty()) {
    logger().info("No source bindings registered.");
    return 0;
  }
  const double now = now_seconds();
  for (const auto& b : bindings) {
    std::string last = "never";
    if (b.last_run && *b.last_run != 0.0) last = std::to_string(static_cast<long long>(*b.last_run));
    const char* status = b.is_due(now) ? "overdue" : "waiting";
    char line[512];
    std::snprintf(line, sizeof line, "  %-30s  kind=%-8s  interval=%5llds  location=%-5s  last_run=%-12s  %s",
                  b.key().c_str(), b.kind.c_str(), static_cast<long long>(b.interval), b.location.c_str(), last.c_str(),
                  status);
    logger().info("%s", std::string(line));
  }
  return 0;
}

int cmd_unlink(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  const std::string project = opt(args, "project").value_or(settings.project);
  const std::string kind = args.get_string("kind");
  if (sources::remove_binding(settings.persist_dir, project, kind)) {
    logger().info("Unlinked %s::%s", project, kind);
    return 0;
  }
  logger().warning("No binding found for %s::%s — nothing removed.", project, kind);
  return 1;
}

int cmd_link_devops(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  sources::SourceBinding binding;
  binding.project = opt(args, "project").value_or(settings.project);
  binding.kind = "devops";
  binding.config = Value::object();
  binding.config["root_id"] = args.get_int("root_id");
  if (auto org = given_text(args, "org")) binding.config["org"] = *org;
  if (auto name = given_text(args, "project_name")) binding.config["project"] = *name;
  binding.interval = integer(args, "interval", 3600);
  binding.location = opt(args, "location").value_or("cloud");
  sources::put_binding(settings.persist_dir, binding);
  logger().info("Linked %s: root_id=%s interval=%ds location=%s", binding.key(), args.get_int("root_id"),
                binding.interval, binding.location);
  logger().info("Provision %s as an env var / container secret for sync to work.", devops_pat_env(binding.project));
  return 0;
}

int cmd_link_code(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  sources::SourceBinding binding;
  binding.project = opt(args, "project").value_or(settings.project);
  binding.kind = "code";
  binding.config = Value::object();
  binding.config["path"] = args.get_string("path");
  binding.interval = integer(args, "interval", 3600);
  binding.location = "local";
  sources::put_binding(settings.persist_dir, binding);
  logger().info("Linked %s: path=%s interval=%ds (local scheduler — run kesto-scheduler --location local)",
                binding.key(), args.get_string("path"), binding.interval);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Snapshot step: every zone of the project and environment of the scope flags (else of the
// settings). Its result is only logged by the snapshot layer; the run's code stands.
bool backup(const SettingsOverrides& scope) {
  return snapshots::backup({}, std::nullopt, snapshots::SnapshotSeam{.overrides = scope});
}

// ---------------------------------------------------------------------------------------------
// Grammar.

struct CommonFlagOptions {
  bool hide_path = false;  // --path stays accepted but is left out of the help
};

void add_common_flags(args::Parser& p, CommonFlagOptions options = {}) {
  auto& path = p.add_argument("--path").help("Override the source dir for this run.");
  if (options.hide_path) path.hide();
  p.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project slug (lowercase, [a-z0-9-], max 32 chars). Default: from env/.env (or 'demo-project').");
  p.add_argument("--persist-dir")
      .metavar("DIR")
      .help(
          "Store location (vectors + projects.json + graph). Default: ~/.kesto/data, or KESTO_PERSIST_DIR / "
          "KESTO_HOME when set. Point this at the SAME dir the MCP server uses, or the ingest lands in a store "
          "nothing reads.");
  p.add_argument("--env")
      .dest("environment")
      .metavar("ENV")
      .converter("_env", system::environment_argument)
      .help(
          "Environment slug (default: from env/.env or 'dev'). Standard: dev, col, pre, prd. Custom slugs also "
          "accepted.");
  p.add_argument("--agentic")
      .nargs(args::Nargs::Optional)
      .const_value(std::string("gpt-5-mini"))
      .metavar("MODEL")
      .help(
          "Use an LLM-powered ingestion agent. Without a value: uses GitHub Models with gpt-5-mini. With `copilot`: "
          "uses the local subprocess Copilot CLI in auto-model mode. With a model name or full id: uses GitHub "
          "Models with that model. Supported short-names: " +
          text::join(llm::list_shortnames(), ", ") +
          ". Family aliases: gpt, claude, sonnet, opus (resolved via KESTO_FAMILY_* settings). Or pass a full id "
          "(e.g. openai/gpt-5).");
  p.add_argument("--reasoning-effort")
      .choices({"minimal", "low", "medium", "high"})
      .help(std::string("Override reasoning_effort for this run. Default for ingestion: ") + INGEST_DEFAULT_EFFORT +
            " (structured extraction benefits little from heavier reasoning).");
}

void add_full_yes(args::Parser& p) {
  const std::string threshold = std::to_string(FULL_WARN_THRESHOLD);
  p.add_argument("--full").store_true().help(
      "Force a full re-ingest of every file, ignoring the incremental manifest. Stale docs (files that disappeared "
      "from source) are pruned from the store and the manifest is updated. Default: incremental — only "
      "changed/new files are re-embedded and deleted files are pruned. When staging has more than " +
      threshold + " files, --yes is required.");
  p.add_argument("--yes").store_true().help(
      "Proceed without confirmation when --full would ingest more than " + threshold +
      " files, or when the folder holds no file to ingest although the manifest lists documents from it (they are "
      "then pruned). Required to guard against accidental mass-ingest from staging residue and against emptying "
      "the axis from an empty or wrong folder.");
}

}  // namespace

// Documents whose id names no node type (a file path, say, for a file without front matter) stay
// out of the graph; says so once per batch, with what a usable id looks like and where it is set.
void hint_canonical_ids(const std::vector<Document>& docs, const std::string& label) {
  std::vector<std::string> odd;
  for (const Document& doc : docs) {
    if (!graph::infer_type_from_id(doc.id())) odd.push_back(doc.id());
  }
  if (odd.empty()) return;
  logger().info(
      "%d %s document(s) have no canonical id and stay out of the graph (first: %r). A canonical id is a prefix in "
      "capitals, a dash and a number, such as US-101, ADR-003, EPIC-7, BUG-2291 or WI-88; give a document one with an "
      "`id:` line in its front matter (a first line `---`, then `id: ADR-003`, then `---`).",
      odd.size(), label, odd.front());
}

std::string devops_pat_env(const std::string& project) {
  return sources::DevopsConnector().pat_env(project);
}

void maybe_ingest_graph(const system::KestoSystem& system, const Settings& settings, const std::vector<Document>& docs,
                        const std::string& label) {
  if (!settings.graph_enabled || !system.graph || docs.empty()) return;
  if (label != "code") hint_canonical_ids(docs, label);
  try {
    auto extractor = label == "code" ? std::make_unique<graph::GraphExtractor>() : build_graph_extractor(settings);
    const auto summary = graph::ingest_into_graph(*system.graph, *extractor, docs, label);
    logger().info("Graph (%s): %d nodes, %d edges from %d doc(s); %d failed", label, summary.nodes, summary.edges,
                  summary.docs, summary.failed);
  } catch (const std::exception& e) {
    logger().error("Graph step failed for %s: %s\n%s", label, e, error_chain(e));
  }
}

void maybe_prune_graph(const system::KestoSystem& system, const Settings& settings,
                       const std::vector<std::string>& doc_ids, const std::string& label) {
  if (!settings.graph_enabled || !system.graph || doc_ids.empty()) return;
  try {
    std::vector<std::string> nodes;
    nodes.reserve(doc_ids.size());
    for (const auto& id : doc_ids) nodes.push_back(label == "code" ? "FILE-" + id : id);
    const auto removed = system.graph->prune_documents(label, nodes);
    logger().info("Graph prune (%s): %d node(s) removed.", label, removed);
  } catch (const std::exception& e) {
    logger().error("Graph prune failed for %s: %s\n%s", label, e, error_chain(e));
  }
}

args::Parser build_ingest_parser() {
  args::Parser parser("kesto-ingest", std::string("Kesto ingestion CLI."));
  auto& commands = parser.add_subparsers("command", true);

  auto& specs = commands.add_parser("specs", std::string("Ingest specs from a folder mirror."));
  add_common_flags(specs);
  add_full_yes(specs);
  specs.set_handler(cmd_specs);

  auto& bugs = commands.add_parser("bugs", std::string("Ingest resolved bugs from a folder mirror."));
  add_common_flags(bugs);
  add_full_yes(bugs);
  bugs.set_handler(cmd_bugs);

  auto& devops = commands.add_parser(
      "devops", std::string("Ingest DevOps work items (Features/PBI/open bugs) from a folder mirror."));
  add_common_flags(devops);
  add_full_yes(devops);
  devops.set_handler(cmd_devops);

  auto& code = commands.add_parser("code", std::string("Ingest source code (symbol-aware chunking). LOCAL-only corpus "
                                                       "— run against a local instance with snapshots off."));
  add_common_flags(code);
  code.add_argument("--summary-lang")
      .help(
          "Language for LLM code summaries when --agentic is used (D2 enrichment). Default: "
          "KESTO_CODE_SUMMARY_LANGUAGE (or 'English').");
  code.add_argument("--full").store_true().help(
      "Force a full re-embed of every file, ignoring the incremental manifest (F29b). Default: incremental — only "
      "changed/new files are re-embedded and deleted files are pruned.");
  code.add_argument("--yes").store_true().help(
      "Proceed without confirmation when the source tree holds no code file although the manifest lists documents "
      "from it; they are then pruned. Required to guard against emptying the axis from an empty or wrong folder.");
  code.set_handler(cmd_code);

  auto& all = commands.add_parser("all", std::string("Ingest all axes (specs + bugs + devops)."));
  add_common_flags(all, {.hide_path = true});
  all.set_handler(cmd_all);

  auto& link_code = commands.add_parser(
      "link-code", std::string("Register a code-axis source binding so the LOCAL scheduler drives incremental syncs."));
  link_code.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project slug. Default: from env/.env.");
  link_code.add_argument("--path").required().help("Absolute path to the source tree.");
  link_code.add_argument("--interval")
      .integer()
      .default_value(std::int64_t{3600})
      .help("Sync interval in seconds (default 3600). 0 = manual only.");
  link_code.set_handler(cmd_link_code);

  auto& link_devops = commands.add_parser(
      "link-devops", std::string("Register an Azure DevOps source binding (cloud or local scheduler)."));
  link_devops.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project slug. Default: from env/.env.");
  link_devops.add_argument("--root-id")
      .integer()
      .required()
      .help("Root Feature/Epic work-item id whose descendants are ingested.");
  link_devops.add_argument("--org").help("Azure DevOps org URL. Default: KESTO_DEVOPS_ORG.");
  link_devops.add_argument("--project-name").help("ADO project name. Default: KESTO_DEVOPS_PROJECT.");
  link_devops.add_argument("--interval")
      .integer()
      .default_value(std::int64_t{3600})
      .help("Sync interval in seconds (default 3600).");
  link_devops.add_argument("--location")
      .choices({"cloud", "local"})
      .default_value(std::string("cloud"))
      .help("Scheduler location: cloud (in-container) or local (default: cloud).");
  link_devops.set_handler(cmd_link_devops);

  auto& unlink = commands.add_parser("unlink", std::string("Remove a source binding."));
  unlink.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project slug. Default: from env/.env.");
  unlink.add_argument("--kind").required().help("Source kind to remove. Known: code, devops.");
  unlink.set_handler(cmd_unlink);

  auto& bindings =
      commands.add_parser("bindings", std::string("List registered source bindings and their schedule state."));
  bindings.add_argument("--project").converter("_slug", system::slug_argument).help("Filter by project slug.");
  bindings.set_handler(cmd_bindings);

  auto& set_default = commands.add_parser(
      "set-default", std::string("Write KESTO_PROJECT=<slug> to .env in the current directory (workspace default)."));
  set_default.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .required()
      .help("Project slug to set as the workspace default (lowercase, [a-z0-9-], max 32 chars).");
  set_default.set_handler(cmd_set_default);
  return parser;
}

int run_ingest(const std::vector<std::string>& argv) {
  const args::Parser parser = build_ingest_parser();
  args::ParsedArgs args = parser.parse(argv);
  const int rc = args.handler()(args);
  if (rc == 0) {
    try {
      backup(scope_overrides(args));
    } catch (const std::exception& e) {
      get_logger("kesto.cli").warning("post-ingest snapshot skipped: %s", e);
    }
  }
  return rc;
}

Program ingest_program() {
  return Program{"kesto-ingest", LogFormat::bare, LogLevel::info, [](int argc, char** argv) {
                   return run_ingest(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
                 }};
}

}  // namespace kesto::cli
