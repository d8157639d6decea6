#include "kesto/ingestion/folder_record.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "kesto/core/digest.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/preingest/source_index.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;
namespace source_index = preingest::source_index;

namespace {

Logger logger() {
  return get_logger("kesto.ingestion.manifest");
}

bool code_format(Axis axis) {
  return axis == Axis::code;
}

stdfs::path resolved(const stdfs::path& path) {
  try {
    return source_index::resolve_source(path);
  } catch (const std::exception&) {
    return paths::resolve_links_or_normal(path);
  }
}

// The path of `folder` relative to the home (this process's when none is given), when it lies
// inside it.
std::optional<std::string> home_relative(const stdfs::path& folder, const std::optional<stdfs::path>& given = {}) {
  const stdfs::path home = resolved(given ? *given : paths::kesto_home());
  const stdfs::path real = resolved(folder);
  if (real == home || !paths::lies_within(real, home)) return std::nullopt;
  return real.lexically_relative(home).generic_string();
}

// Whether a record of an earlier version, named `file` and recording `folder` absolutely, is the
// record of the staging folder of `project` and `axis` in another home: the folder has that
// shape and the file bears the key of that path.
bool names_other_homes_staging(const stdfs::path& file, const stdfs::path& folder, const std::string& project,
                               Axis axis, const stdfs::path& current) {
  if (project.empty() || code_format(axis) || folder == current) return false;
  if (folder.filename() != std::string(axis_name(axis)) || folder.parent_path().filename() != project) return false;
  if (folder.parent_path().parent_path().filename() != paths::staging_root().filename()) return false;
  try {
    return file.filename().string().ends_with("." + source_index::source_key(folder) + ".json");
  } catch (const std::exception&) {
    return false;
  }
}

// Says once per record file that it was read as this home's staging folder.
void tell_remapped(const stdfs::path& file, const stdfs::path& recorded, const stdfs::path& current) {
  static std::mutex mutex;
  static std::set<stdfs::path> told;
  const std::lock_guard<std::mutex> guard(mutex);
  if (!told.insert(file).second) return;
  logger().warning(
      "The ingest record %s names the staging folder %s of another home — reading it as this home's %s; it is "
      "rewritten so on the next save.",
      file.string(), recorded.string(), current.string());
}

}  // namespace

FolderRecord::FolderRecord(Axis axis, stdfs::path file, stdfs::path folder)
    : axis_(axis), file_(std::move(file)), folder_(std::move(folder)) {}

FolderRecord FolderRecord::read(Axis axis, const stdfs::path& file, const std::string& project) {
  StagingScope scope = read_scope_manifest(file, code_format(axis));
  FolderRecord record(axis, file);
  record.pipeline_ = scope.pipeline.empty() ? "default" : scope.pipeline;
  if (!scope.source.empty()) {
    const stdfs::path recorded(scope.source);
    record.folder_ = recorded.is_relative() ? paths::kesto_home() / recorded : recorded;
    if (recorded.is_absolute() && !project.empty()) {
      const stdfs::path current = paths::staging_axis_dir(project, std::string(axis_name(axis)));
      if (!home_relative(recorded) && names_other_homes_staging(file, recorded, project, axis, current)) {
        tell_remapped(file, recorded, current);
        record.folder_ = current;
      }
    }
  }
  record.files_as_read_ = std::make_shared<const Value>(std::move(scope.entries));
  record.set_files(*record.files_as_read_);
  return record;
}

std::optional<std::string> FolderRecord::id_of(const std::string& rel) const {
  auto it = entries_.find(rel);
  if (it == entries_.end() || it->second.doc_id.empty()) return std::nullopt;
  return it->second.doc_id;
}

std::set<std::string> FolderRecord::doc_ids() const {
  std::set<std::string> ids;
  for (const auto& [rel, entry] : entries_) {
    if (!entry.doc_id.empty()) ids.insert(entry.doc_id);
  }
  return ids;
}

std::size_t FolderRecord::count_below(const std::string& top) const {
  const std::string prefix = top + "/";
  std::size_t n = 0;
  for (const auto& [rel, entry] : entries_) n += rel.starts_with(prefix) ? 1 : 0;
  return n;
}

void FolderRecord::set_files(const Value& files) {
  entries_.clear();
  if (!files.is_object()) return;
  for (auto it = files.begin(); it != files.end(); ++it) {
    RecordEntry entry;
    const Value& value = it.value();
    if (code_format(axis_)) {
      // A code file's id is its relative path.
      if (value.is_string()) entry.signature = value.get<std::string>();
      entry.doc_id = it.key();
    } else if (value.is_object()) {
      if (value.contains("sig") && value["sig"].is_string()) entry.signature = value["sig"].get<std::string>();
      if (value.contains("doc_id") && value["doc_id"].is_string()) entry.doc_id = value["doc_id"].get<std::string>();
    }
    entries_[it.key()] = std::move(entry);
  }
}

void FolderRecord::erase(const std::vector<std::string>& rels) {
  for (const auto& rel : rels) entries_.erase(rel);
}

Value manifest_files(Axis axis, const std::map<std::string, RecordEntry>& entries) {
  std::vector<std::pair<std::string, Value>> members;
  members.reserve(entries.size());
  for (const auto& [rel, entry] : entries) {
    if (code_format(axis)) {
      members.emplace_back(rel, entry.signature);
    } else {
      Value member = Value::object();
      member["doc_id"] = entry.doc_id;
      member["sig"] = entry.signature;
      members.emplace_back(rel, std::move(member));
    }
  }
  // The keys of a map are distinct.
  return map_of_distinct(std::move(members));
}

void FolderRecord::save() const {
  const Value files = manifest_files(axis_, entries_);
  const std::string folder = folder_.empty() ? std::string() : recorded_folder_text(folder_);
  if (code_format(axis_)) {
    save_code_scope_manifest(file_, files, ManifestOrigin{folder, pipeline_});
  } else {
    save_staging_scope_manifest(file_, files, folder, pipeline_);
  }
}

std::string recorded_folder_text(const stdfs::path& folder) {
  if (auto rel = home_relative(folder)) return *rel;
  return resolved(folder).string();
}

std::string record_key(const stdfs::path& folder, const std::optional<stdfs::path>& home) {
  const std::string key = source_index::source_key(folder);
  const auto rel = home_relative(folder, home);
  if (!rel) return key;
  // The slug of the leaf as the source key has it; the digest of the path inside the home.
  return key.substr(0, key.rfind('-') + 1) + digest::sha256_hex(*rel).substr(0, source_index::DIGEST_LEN);
}

stdfs::path record_file(const stdfs::path& store_dir, const std::string& collection, Axis axis,
                        const stdfs::path& folder, const std::optional<stdfs::path>& home) {
  const std::string key = record_key(folder, home);
  return store_dir /
         (code_format(axis) ? code_scope_manifest_name(collection, key) : staging_scope_manifest_name(collection, key));
}

stdfs::path single_record_file(const stdfs::path& store_dir, const std::string& collection, Axis axis) {
  return store_dir / (code_format(axis) ? manifest_name(collection) : staging_manifest_name(collection));
}

std::vector<FolderRecord> folder_records(const stdfs::path& store_dir, const std::string& collection, Axis axis,
                                         const std::string& project) {
  std::vector<FolderRecord> records;
  for (const auto& file : scope_manifest_paths(store_dir, collection, code_format(axis))) {
    records.push_back(FolderRecord::read(axis, file, project));
  }
  return records;
}

bool records_list_documents(const stdfs::path& store_dir, const std::string& collection, Axis axis,
                            const std::function<bool(const std::string& doc_id)>& counts) {
  auto lists = [&](const FolderRecord& record) {
    for (const auto& [rel, entry] : record.entries()) {
      if (!counts || (!entry.doc_id.empty() && counts(entry.doc_id))) return true;
    }
    return false;
  };
  for (const auto& record : folder_records(store_dir, collection, axis)) {
    if (lists(record)) return true;
  }
  return lists(FolderRecord::read(axis, single_record_file(store_dir, collection, axis)));
}

std::set<std::string> recorded_doc_ids(const stdfs::path& store_dir, const std::string& collection, Axis axis) {
  std::set<std::string> ids = FolderRecord::read(axis, single_record_file(store_dir, collection, axis)).doc_ids();
  for (const auto& record : folder_records(store_dir, collection, axis)) {
    const auto more = record.doc_ids();
    ids.insert(more.begin(), more.end());
  }
  return ids;
}

}  // namespace kesto::ingestion
