#include "kesto/ingestion/axis_sources.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/agents/copilot/bugs_agent.hpp"
#include "kesto/ingestion/agents/copilot/specs_agent.hpp"
#include "kesto/ingestion/bugs_loader.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "kesto/preingest/source_index.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;
namespace source_index = preingest::source_index;

namespace {

constexpr int kPendingVersion = 1;

bool folder_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

bool path_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

stdfs::path resolved_source(const stdfs::path& folder) {
  try {
    return source_index::resolve_source(folder);
  } catch (const std::exception&) {
    return paths::resolve_links_or_normal(folder);
  }
}

// The setting's folder goes first unless what it holds is read already through a recorded
// folder: the same folder, or its staged copy.
void add_setting(AxisSources& out, const std::string& setting_name, const std::string& setting_value,
                 const std::set<stdfs::path>& covered) {
  if (!path_exists(setting_value)) {
    out.unusable.insert(out.unusable.begin(), setting_name + "=" + setting_value + " (not found)");
    return;
  }
  if (folder_exists(setting_value) && covered.count(source_index::resolve_source(setting_value)) != 0) return;
  // A path that is no folder stays: its loader's refusal is what the operator is told.
  out.sources.insert(out.sources.begin(), AxisSource{setting_value, {}, setting_value});
}

void add_recorded(AxisSources& out, std::vector<AxisSource>& recorded, std::set<stdfs::path>& seen,
                  const std::string& folder) {
  if (folder.empty() || !seen.insert(source_index::resolve_source(folder)).second) return;
  if (!folder_exists(folder)) {
    out.unusable.push_back(folder + " (recorded, not found)");
    return;
  }
  recorded.push_back(AxisSource{folder, {}, folder});
}

std::vector<std::string> pending_collections(const stdfs::path& store_dir, bool& unreadable) {
  unreadable = false;
  const stdfs::path path = store_dir / REINDEX_PENDING_FILE;
  if (!path_exists(path)) return {};
  try {
    const Value data = json::parse(fs::read_utf8(path));
    std::vector<std::string> names;
    for (const auto& name : data.at("collections")) names.push_back(name.get<std::string>());
    return names;
  } catch (const std::exception&) {
    unreadable = true;
    return {};
  }
}

void save_pending(const stdfs::path& store_dir, const std::vector<std::string>& names) {
  const stdfs::path path = store_dir / REINDEX_PENDING_FILE;
  if (names.empty()) {
    std::error_code ec;
    stdfs::remove(path, ec);
    return;
  }
  Value data = Value::object();
  data["collections"] = names;
  data["version"] = kPendingVersion;
  fs::atomic_write_text(path, json::dump(data, json::state_file_style()));
}

}  // namespace

AxisSources prose_axis_sources(const std::string& setting_name, const std::string& setting_value,
                               const stdfs::path& store_dir, const std::string& collection, const std::string& project,
                               const std::string& axis) {
  AxisSources out;
  const Axis which = parse_axis(axis).value_or(Axis::specs);
  const stdfs::path staging = paths::staging_axis_dir(project, axis);
  const stdfs::path staging_resolved = source_index::resolve_source(staging);
  std::set<stdfs::path> seen;
  std::set<stdfs::path> origins;
  std::vector<AxisSource> recorded;
  for (const auto& record : folder_records(store_dir, collection, which, project)) {
    if (record.folder().empty()) continue;
    if (source_index::resolve_source(record.folder()) != staging_resolved) {
      add_recorded(out, recorded, seen, record.folder().string());
      continue;
    }
    if (!seen.insert(staging_resolved).second) continue;
    if (!folder_exists(staging)) {
      out.unusable.push_back(staging.string() + " (recorded, not found)");
      continue;
    }
    std::vector<std::string> named;
    for (const auto& source : source_index::registered_sources(project, axis)) {
      if (source.folder.empty()) continue;
      named.push_back(source.folder.string());
      origins.insert(source_index::resolve_source(source.folder));
    }
    recorded.push_back(
        AxisSource{staging, source_index::staged_path_filter(staging, source_index::known_keys(project, axis)),
                   staging.string() + " (staged copy of " +
                       (named.empty() ? std::string("no registered folder") : text::join(named, ", ")) + ")"});
  }
  std::set<stdfs::path> covered = seen;
  covered.insert(origins.begin(), origins.end());
  out.sources = std::move(recorded);
  add_setting(out, setting_name, setting_value, covered);
  return out;
}

AxisSources code_axis_sources(const std::string& setting_name, const std::string& setting_value,
                              const stdfs::path& store_dir, const std::string& collection) {
  AxisSources out;
  std::set<stdfs::path> seen;
  std::vector<AxisSource> recorded;
  // The single record of earlier versions first, then one per folder.
  std::vector<FolderRecord> records{
      FolderRecord::read(Axis::code, single_record_file(store_dir, collection, Axis::code))};
  for (auto& record : folder_records(store_dir, collection, Axis::code)) records.push_back(std::move(record));
  for (const auto& record : records) {
    if (!record.folder().empty()) add_recorded(out, recorded, seen, record.folder().string());
  }
  out.sources = std::move(recorded);
  add_setting(out, setting_name, setting_value, seen);
  return out;
}

std::string shown_sources(const std::vector<AxisSource>& sources) {
  if (sources.empty()) return "none";
  std::vector<std::string> names;
  for (const auto& source : sources) names.push_back(source.shown);
  return text::join(names, ", ");
}

AxisDocuments load_axis_documents(const std::vector<AxisSource>& sources, const FolderLoader& load) {
  AxisDocuments out;
  std::set<std::string> ids;
  for (const auto& source : sources) {
    std::set<std::string>& kept = out.kept_ids.emplace_back();
    std::vector<Document> docs;
    try {
      docs = load(source.folder, source.filter);
    } catch (const std::exception& e) {
      out.failures.emplace_back(source.shown, e.what());
      continue;
    }
    for (auto& doc : docs) {
      if (!ids.insert(doc.id()).second) continue;
      kept.insert(doc.id());
      out.documents.push_back(std::move(doc));
    }
  }
  return out;
}

void keep_records_to_stored(const stdfs::path& store_dir, const std::string& collection, Axis axis,
                            const std::string& project, const std::vector<AxisSource>& sources,
                            const AxisDocuments& loaded) {
  // The ids kept per folder, by the folder with links resolved: a record may name it otherwise.
  std::map<stdfs::path, std::set<std::string>> by_folder;
  std::set<std::string> every;
  for (std::size_t i = 0; i < sources.size() && i < loaded.kept_ids.size(); ++i) {
    const std::set<std::string>& kept = loaded.kept_ids[i];
    by_folder[resolved_source(sources[i].folder)].insert(kept.begin(), kept.end());
    every.insert(kept.begin(), kept.end());
  }
  auto keep_only = [](FolderRecord record, const std::set<std::string>& stored) {
    std::vector<std::string> gone;
    for (const auto& [rel, entry] : record.entries()) {
      if (stored.count(entry.doc_id) == 0) gone.push_back(rel);
    }
    if (gone.empty()) return;
    record.erase(gone);
    if (!record.empty()) {
      record.save();
      return;
    }
    std::error_code ec;
    stdfs::remove(record.file(), ec);
    if (ec) raise_os_error(ec.value(), record.file().string());
  };
  static const std::set<std::string> nothing;
  for (const auto& record : folder_records(store_dir, collection, axis, project)) {
    const auto read = record.folder().empty() ? by_folder.end() : by_folder.find(resolved_source(record.folder()));
    keep_only(record, read == by_folder.end() ? nothing : read->second);
  }
  const stdfs::path legacy = single_record_file(store_dir, collection, axis);
  if (path_exists(legacy)) keep_only(FolderRecord::read(axis, legacy), every);
}

const std::vector<ProseAxisReader>& prose_axis_readers() {
  static const std::vector<ProseAxisReader> readers = {
      {.axis = Axis::specs,
       .load = [](const stdfs::path& dir, const PathFilter& filter) { return load_specs(dir, filter).collect(); },
       .glob = std::string("**/*"),
       .spec_files_only = true,
       .doc_id = [](const stdfs::path& p, const stdfs::path& root) { return spec_doc_id(p, root); },
       .read_one = [](const stdfs::path& p, const stdfs::path& root) { return parse_spec(p, root); },
       .agent = [](const stdfs::path& dir,
                   const std::shared_ptr<LlmRunner>& runner) { return CopilotSpecsAgent(runner).ingest(dir); }},
      {.axis = Axis::bugs,
       .load = [](const stdfs::path& dir, const PathFilter& filter) { return load_bugs(dir, filter).collect(); },
       .glob = std::string("**/*.json"),
       .doc_id = [](const stdfs::path& p, const stdfs::path&) { return bug_doc_id(p); },
       .read_one = [](const stdfs::path& p, const stdfs::path& root) { return parse_bug(p, root); },
       .agent = [](const stdfs::path& dir,
                   const std::shared_ptr<LlmRunner>& runner) { return CopilotBugsAgent(runner).ingest(dir); }},
      // The loader's own id rule, so the manifest names the ids the chunks are stored under.
      {.axis = Axis::devops,
       .load = [](const stdfs::path& dir, const PathFilter& filter) { return load_devops(dir, filter); },
       .doc_id = [](const stdfs::path& p, const stdfs::path& root) { return devops_doc_id(p, root); },
       .read_one = [](const stdfs::path& p, const stdfs::path& root) { return parse_devops(p, root); }},
  };
  return readers;
}

const ProseAxisReader& prose_axis_reader(Axis axis) {
  for (const auto& reader : prose_axis_readers()) {
    if (reader.axis == axis) return reader;
  }
  throw ValueError("not a prose axis: " + std::string(axis_name(axis)));
}

void mark_reindex_pending(const stdfs::path& store_dir, const std::vector<std::string>& collections) {
  bool unreadable = false;
  std::vector<std::string> names = pending_collections(store_dir, unreadable);
  for (const auto& name : collections) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  save_pending(store_dir, names);
}

bool reindex_pending(const stdfs::path& store_dir, const std::string& collection) {
  bool unreadable = false;
  const std::vector<std::string> names = pending_collections(store_dir, unreadable);
  return unreadable || std::find(names.begin(), names.end(), collection) != names.end();
}

void clear_reindex_pending(const stdfs::path& store_dir, const std::string& collection) {
  bool unreadable = false;
  std::vector<std::string> names = pending_collections(store_dir, unreadable);
  std::erase(names, collection);
  save_pending(store_dir, names);
}

}  // namespace kesto::ingestion
