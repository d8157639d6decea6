#include "kesto/cli/ingest_open.hpp"

#include <set>
#include <system_error>
#include <utility>

#include "kesto/cli/ingest_args.hpp"
#include "kesto/cli/ingest_repairs.hpp"
#include "kesto/cli/ingest_run.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/preingest/staging.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::cli::ingest {

namespace stdfs = std::filesystem;
namespace source_index = preingest::source_index;

namespace {

// The number of documents that the record of the axis's staging tree lists from the staged
// copy of `folder`, before a conversion replaces that copy; 0 when the project is not registered.
std::size_t staged_documents_of(const Settings& settings, Axis axis, const stdfs::path& folder) {
  try {
    system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
    const system::ProjectRecord* record = registry.get(settings.project);
    if (record == nullptr) return 0;
    const std::string collection =
        system::collection_name(record->id, settings.environment, settings.*collection_member(axis));
    const stdfs::path staging = resolved(paths::staging_axis_dir(settings.project, std::string(axis_name(axis))));
    const std::string key = source_index::source_key(folder);
    std::size_t n = 0;
    for (const auto& staged : ingestion::folder_records(settings.persist_dir, collection, axis, settings.project)) {
      if (!staged.folder().empty() && resolved(staged.folder()) == staging) n += staged.count_below(key);
    }
    return n;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string AxisRun::shown(const std::string& rel) const {
  if (!front.staged) return rel;
  const auto slash = rel.find('/');
  if (slash == std::string::npos) return rel;
  const std::string key = rel.substr(0, slash);
  const std::string below = rel.substr(slash + 1);
  if (front.converted_key && key == *front.converted_key) return (given / below).string();
  for (const auto& registered : source_index::registered_sources(settings.project, std::string(axis_name(axis)))) {
    if (registered.key == key && !registered.folder.empty()) return (registered.folder / below).string();
  }
  return rel;
}

std::string AxisRun::shown_path(const stdfs::path& path) const {
  // A file of a folder read as it is goes by its name.
  if (!front.staged) return path.filename().string();
  try {
    return shown(ingestion::relative_posix(path, source));
  } catch (const ValueError&) {
    return path.string();
  }
}

std::optional<AxisRun> open_run(const args::ParsedArgs& args, Axis axis, int& exit_code,
                                const std::optional<stdfs::path>& path) {
  // A folder too broad to read is refused before the settings touch the store.
  const std::optional<std::string> given_path = source_path(args);
  AxisRun run;
  run.axis = axis;
  run.settings = settings_for(args);
  const Settings& settings = run.settings;
  const std::string label(axis_name(axis));
  const bool code = axis == Axis::code;
  const std::string setting = code ? settings.code_source_dir : settings.*source_member(axis);
  run.given = path ? *path : stdfs::path(given_path.value_or(setting));
  run.source = run.given;
  if (!code) {
    std::error_code ec;
    if (!stdfs::is_directory(run.given, ec)) {
      throw FileNotFoundError(label + " source directory not found: " + run.given.string());
    }
    // A folder that now converts to nothing would have its staged copy emptied by the converter,
    // and a later run of any folder would then prune its documents: stop before converting.
    if (!flag(args, "yes") && axis != Axis::bugs && find_converter() && !preingest::stages_any_file(run.given)) {
      if (refuses_to_empty(label, run.given, 0, staged_documents_of(settings, axis, run.given), false)) {
        exit_code = 2;
        return std::nullopt;
      }
    }
    run.front = auto_convert_if_needed(run.given, axis, settings, scope_overrides(args));
    if (!run.front.proceed) {
      exit_code = 2;
      return std::nullopt;
    }
    run.source = run.front.source;
    if (run.front.staged) {
      run.sources_lock = std::make_unique<fs::FileLock>(source_index::lock_path(settings.project, label));
    }
    const StagedFilter staged = staged_filter(run.source, settings.project, axis, run.front.staged);
    if (!staged.usable) {
      exit_code = 2;
      return std::nullopt;
    }
    run.staged_only = staged.filter;
  }

  run.tables_before = system::StoredTables::before_build(settings.persist_dir);
  run.system = system::build_system(settings, system::BuildOptions{.auto_register = true});
  run.collection = system::axis_collection(run.system, axis);
  log_target(settings, run.system, run.collection);
  const bool agentic = code || ingestion::prose_axis_reader(axis).agent;
  run.runner = agentic ? build_agentic_runner(args, settings) : nullptr;
  run.pipeline = system::axis_pipeline(run.system, axis).get();
  run.records_lock =
      std::make_unique<fs::FileLock>(ingestion::single_record_file(settings.persist_dir, run.collection, axis));
  if (!code) run.refilled = finish_interrupted_reindex(settings, run.system, axis, run.collection);
  mend_graph(run.system, settings);
  if (code && run.runner) return run;
  const std::set<std::string> converted =
      run.front.staged ? source_index::known_keys(settings.project, label) : std::set<std::string>{};
  run.scope = folder_scope(settings.persist_dir, run.collection, run.source, converted, axis, settings.project);
  return run;
}

}  // namespace kesto::cli::ingest
