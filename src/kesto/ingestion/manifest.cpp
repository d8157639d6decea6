#include "kesto/ingestion/manifest.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/parallel.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/file_names.hpp"
#include "kesto/ingestion/signature_cache.hpp"
#include "kesto/stores/lance_store.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

constexpr int kManifestVersion = 1;
constexpr int kStagingManifestVersion = 2;

Logger logger() {
  return get_logger("kesto.ingestion.manifest");
}

// The whole manifest object when it is one of `version`, else an empty object.
Value load_versioned_object(const stdfs::path& path, int version, const char* unreadable_warning) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return Value::object();
  Value data;
  try {
    std::string bytes = fs::read_bytes(path);
    // A manifest that is not UTF-8 is as unusable as a truncated one; a full re-ingest
    // rebuilds it.
    text::require_utf8(bytes, path.string());
    data = json::parse(bytes);
  } catch (const OSError&) {
    logger().warning(unreadable_warning, path);
    return Value::object();
  } catch (const ValueError&) {
    logger().warning(unreadable_warning, path);
    return Value::object();
  }
  if (!data.is_object()) return Value::object();
  auto v = data.find("version");
  if (v == data.end() || !value_equal(*v, Value(version))) return Value::object();
  return data;
}

Value files_of(const Value& data) {
  auto files = data.find("files");
  if (files == data.end() || !files->is_object()) return Value::object();
  return *files;
}

Value load_versioned(const stdfs::path& path, int version, const char* unreadable_warning) {
  return files_of(load_versioned_object(path, version, unreadable_warning));
}

// The folder a manifest goes in, made with its parents when missing.
void create_parent(const stdfs::path& path) {
  if (!path.has_parent_path()) return;
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) raise_os_error(ec.value(), "cannot create " + path.parent_path().string());
}

bool names_pipeline(const std::string& pipeline) {
  return !pipeline.empty() && pipeline != "default";
}

void save_versioned(const stdfs::path& path, const Value& files, int version, const ManifestOrigin& origin = {}) {
  create_parent(path);
  Value data = Value::object();
  data["files"] = files;
  if (names_pipeline(origin.pipeline)) data["pipeline"] = origin.pipeline;
  if (!origin.source.empty()) data["source"] = origin.source;
  data["version"] = version;
  std::string text = json::dump(data, json::state_file_style());
  // Replaced whole, so a run killed while saving leaves the previous manifest, never a torn one.
  fs::atomic_write_text(path, text);
}

std::vector<std::string> split_components(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto slash = s.find('/', start);
    std::string part(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Whether path components [i..] match pattern components [j..], "**" standing for any number
// of components.
bool glob_match(const std::vector<std::string>& parts, std::size_t i, const std::vector<std::string>& pattern,
                std::size_t j) {
  if (j == pattern.size()) return i == parts.size();
  if (pattern[j] == "**") {
    for (std::size_t k = i; k <= parts.size(); ++k) {
      if (glob_match(parts, k, pattern, j + 1)) return true;
    }
    return false;
  }
  if (i == parts.size()) return false;
  if (::fnmatch(pattern[j].c_str(), parts[i].c_str(), 0) != 0) return false;
  return glob_match(parts, i + 1, pattern, j + 1);
}

std::string file_name_of(const std::string& rel) {
  return rel.substr(rel.rfind('/') + 1);
}

// The members of a map by key, for lookups in constant time while planning: a map keeps its
// members in a vector, and searching it once per file would make a plan cost n². The index
// points into `map`, which must outlive it unchanged.
std::unordered_map<std::string_view, const Value*> members_by_key(const Value& map) {
  std::unordered_map<std::string_view, const Value*> index;
  index.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) index.emplace(it.key(), &it.value());
  return index;
}

const Value* member(const std::unordered_map<std::string_view, const Value*>& index, std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

std::vector<std::string> IncrementalPlan::stale_doc_ids() const {
  std::vector<std::string> out = changed_doc_ids;
  out.insert(out.end(), deleted_doc_ids.begin(), deleted_doc_ids.end());
  return out;
}

std::string file_signature(const stdfs::path& path, bool use_hash) {
  if (use_hash) {
    try {
      return "h:" + digest::file_digest(path, digest::Algorithm::sha1).hex;
    } catch (const OSError&) {
      return "h:?";
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) raise_os_error(errno, path.string());
  std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::to_string(static_cast<std::int64_t>(st.st_size)) + ":" + std::to_string(mtime_ns);
}

std::string manifest_name(const std::string& collection) {
  return "code_manifest_" + collection + ".json";
}

std::string staging_manifest_name(const std::string& collection) {
  return "md_manifest_" + collection + ".json";
}

Value load_manifest(const stdfs::path& path) {
  return load_versioned(path, kManifestVersion, "code manifest unreadable at %s — treating as empty (full re-ingest)");
}

void save_manifest(const stdfs::path& path, const Value& files, const std::string& source) {
  save_versioned(path, files, kManifestVersion, ManifestOrigin{source, {}});
}

std::string code_scope_manifest_name(const std::string& collection, const std::string& scope) {
  return "code_manifest_" + collection + "." + scope + ".json";
}

void save_code_scope_manifest(const stdfs::path& path, const Value& files, const ManifestOrigin& origin) {
  save_versioned(path, files, kManifestVersion, origin);
}

namespace {

// Between the entries of the "files" map, two levels deep in the state-file layout.
constexpr std::string_view kEntrySeparator = ",\n    ";

}  // namespace

ManifestWriter::ManifestWriter(stdfs::path path, ManifestOrigin origin)
    : path_(std::move(path)), origin_(std::move(origin)) {}

void ManifestWriter::record(const std::string& rel, const std::string& signature) {
  const json::Style style = json::state_file_style();
  recorded_[rel] = json::dump(Value(rel), style) + ": " + json::dump(Value(signature), style);
}

std::size_t ManifestWriter::size() const {
  std::size_t count = keys_.size();
  for (const auto& [rel, member] : recorded_) count += std::binary_search(keys_.begin(), keys_.end(), rel) ? 0 : 1;
  return count;
}

void ManifestWriter::merge_recorded() {
  if (recorded_.empty()) return;
  std::vector<std::string> keys;
  std::vector<std::size_t> starts;
  std::string body;
  keys.reserve(keys_.size() + recorded_.size());
  starts.reserve(keys_.size() + recorded_.size() + 1);
  starts.push_back(0);
  std::size_t length = body_.size();
  for (const auto& [rel, member] : recorded_) length += kEntrySeparator.size() + member.size();
  body.reserve(length);
  // Copies merged entries [from, to) as one run of text.
  auto keep = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    const std::size_t shift = body.size() - starts_[from];
    body.append(body_, starts_[from], starts_[to] - starts_[from]);
    for (std::size_t i = from; i < to; ++i) {
      keys.push_back(std::move(keys_[i]));
      starts.push_back(starts_[i + 1] + shift);
    }
  };
  std::size_t next = 0;
  for (auto& [rel, member] : recorded_) {
    const auto at = static_cast<std::size_t>(
        std::lower_bound(keys_.begin() + static_cast<std::ptrdiff_t>(next), keys_.end(), rel) - keys_.begin());
    keep(next, at);
    next = at < keys_.size() && keys_[at] == rel ? at + 1 : at;
    body += kEntrySeparator;
    body += member;
    keys.push_back(rel);
    starts.push_back(body.size());
  }
  keep(next, keys_.size());
  keys_ = std::move(keys);
  starts_ = std::move(starts);
  body_ = std::move(body);
  recorded_.clear();
}

void ManifestWriter::save() {
  merge_recorded();
  create_parent(path_);
  // The layout json::dump gives {"files": ..., "version": 1} in the state-file style; an empty
  // map stays on its key's line.
  const json::Style style = json::state_file_style();
  std::string text;
  text.reserve(body_.size() + 64);
  text += "{\n  \"files\": {";
  if (!body_.empty()) {
    // The first entry has no comma before it.
    text.append(body_, 1, std::string::npos);
    text += "\n  ";
  }
  text += "},\n";
  if (names_pipeline(origin_.pipeline)) text += "  \"pipeline\": " + json::dump(Value(origin_.pipeline), style) + ",\n";
  if (!origin_.source.empty()) text += "  \"source\": " + json::dump(Value(origin_.source), style) + ",\n";
  text += "  \"version\": " + std::to_string(kManifestVersion) + "\n}";
  fs::atomic_write_text(path_, text);
}

Value load_staging_ingest_manifest(const stdfs::path& path) {
  return load_versioned(path, kStagingManifestVersion, "staging manifest unreadable at %s — full re-ingest");
}

void save_staging_ingest_manifest(const stdfs::path& path, const Value& entries) {
  save_versioned(path, entries, kStagingManifestVersion);
}

std::string staging_scope_manifest_name(const std::string& collection, const std::string& scope) {
  return "md_manifest_" + collection + "." + scope + ".json";
}

void save_staging_scope_manifest(const stdfs::path& path, const Value& entries, const std::string& source,
                                 const std::string& pipeline) {
  save_versioned(path, entries, kStagingManifestVersion, {source, pipeline});
}

namespace {

constexpr const char* kCodeUnreadable = "code manifest unreadable at %s — treating as empty (full re-ingest)";
constexpr const char* kStagingUnreadable = "staging manifest unreadable at %s — full re-ingest";

StagingScope load_scope(const stdfs::path& path, int version, const char* unreadable_warning) {
  Value data = load_versioned_object(path, version, unreadable_warning);
  StagingScope scope;
  scope.manifest_path = path;
  auto source = data.find("source");
  if (source != data.end() && source->is_string()) scope.source = source->get<std::string>();
  auto pipeline = data.find("pipeline");
  if (pipeline != data.end() && pipeline->is_string()) scope.pipeline = pipeline->get<std::string>();
  // Taken out of the object rather than copied: a record of a large tree has thousands.
  scope.entries = Value::object();
  if (auto files = data.find("files"); files != data.end() && files->is_object()) scope.entries = std::move(*files);
  return scope;
}

// Every "<prefix><scope>.json" manifest in the store directory, sorted.
std::vector<stdfs::path> scope_paths(const stdfs::path& store_dir, const std::string& prefix) {
  const std::string suffix = ".json";
  std::vector<stdfs::path> found;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(store_dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<prefix minus its dot>.json" itself is the single manifest of earlier versions.
    if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<stdfs::path> scope_manifest_paths(const stdfs::path& store_dir, const std::string& collection,
                                              bool code_format) {
  return scope_paths(store_dir, (code_format ? "code_manifest_" : "md_manifest_") + collection + ".");
}

StagingScope read_scope_manifest(const stdfs::path& path, bool code_format) {
  return code_format ? load_scope(path, kManifestVersion, kCodeUnreadable)
                     : load_scope(path, kStagingManifestVersion, kStagingUnreadable);
}

Value scan_signatures(const stdfs::path& source_dir, bool use_hash) {
  std::vector<std::pair<std::string, Value>> members;
  // The walker joins each relative path onto this prefix; taking the text after it saves
  // splitting both paths into components for every file.
  const std::string prefix = join_rel(source_dir, "").string();
  const bool by_prefix = !prefix.empty() && prefix.back() == '/';
  auto files = iter_code_files(source_dir);
  while (auto path = files.next()) {
    const std::string& text = path->native();
    const bool below = by_prefix && text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
    std::string rel =
        below ? escape_name(std::string_view(text).substr(prefix.size())) : relative_posix(*path, source_dir);
    // The relative path is the document id; one the store refuses would fail every run.
    if (!stores::is_acceptable_doc_id(rel)) {
      logger().warning(
          "skipping %r: its path cannot be a document id (a control character, or a name that is not UTF-8) — "
          "rename the file to ingest it",
          rel);
      continue;
    }
    members.emplace_back(std::move(rel), file_signature(*path, use_hash));
  }
  // The walker yields every file once, so the relative paths are distinct.
  return map_of_distinct(std::move(members));
}

IncrementalPlan plan_code_ingest(const stdfs::path& source_dir, const stdfs::path& manifest_path, bool use_hash) {
  Value previous = load_manifest(manifest_path);
  Value current = scan_signatures(source_dir, use_hash);
  const auto previous_by_key = members_by_key(previous);
  const auto current_by_key = members_by_key(current);
  IncrementalPlan plan;
  for (auto it = current.begin(); it != current.end(); ++it) {
    const Value* prev = member(previous_by_key, it.key());
    if (prev != nullptr && prev->is_string() && *prev == it.value()) continue;
    plan.changed_paths.push_back(join_rel(source_dir, it.key()));
    plan.changed_doc_ids.push_back(it.key());
  }
  for (auto it = previous.begin(); it != previous.end(); ++it) {
    if (member(current_by_key, it.key()) == nullptr && stores::is_acceptable_doc_id(it.key())) {
      plan.deleted_doc_ids.push_back(it.key());
    }
  }
  plan.total_files = static_cast<std::int64_t>(current.size());
  plan.next_manifest = std::move(current);
  return plan;
}

namespace {

// What signing one file through one descriptor gave.
struct Signed {
  std::string signature;
  // The status the signature goes with, from the descriptor it was read through; none when the
  // file could not be read, so that nothing is cached for it.
  std::optional<preingest::FileStamp> stamp;
  bool read = false;
};

// The content signature of the file at `path`: the cached one when the file's status equals the
// cached status and that status is trusted, else the SHA-1 of the bytes read through the
// descriptor whose status was taken first, so that a status cached is never newer than the
// content it vouches for. "h:?" when the file cannot be opened or read, or is no
// regular file once opened.
Signed sign_file(const stdfs::path& path, const CachedSignature* cached, std::int64_t taken_ns,
                 std::int64_t margin_ns) {
  const bool vouched = cached != nullptr && cached->stamp.trusted(taken_ns, margin_ns);
  struct stat st {};
  // One status call for a file the cache vouches for: when it is the cached status, the file is
  // neither opened nor read.
  if (vouched && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const preingest::FileStamp stamp = preingest::stamp_of(st);
    if (cached->stamp.same_as(stamp)) return {cached->signature, stamp, false};
  }
  const fs::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {"h:?", std::nullopt, false};
  const preingest::FileStamp stamp = preingest::stamp_of(st);
  try {
    return {"h:" + digest::descriptor_digest(fd.get(), path.string(), digest::Algorithm::sha1).hex, stamp, true};
  } catch (const OSError&) {
    return {"h:?", std::nullopt, true};
  }
}

// The signatures of `paths` (at relative paths `rels`), in their order, worked out on up to
// eight threads for a long list: reading and hashing every file is most of what planning an
// unchanged tree costs, which the signature cache saves. When some fail, the error of the
// first of them is thrown, as a loop over them would throw it.
std::vector<std::string> signatures_of(const stdfs::path& source_dir, const std::vector<stdfs::path>& paths,
                                       const std::vector<std::string>& rels, const StagingPlanOptions& options,
                                       SignatureCache previous, std::int64_t& files_read) {
  const bool cached = options.use_hash && !options.signature_cache.empty();
  // Before any status is taken: every status the new cache holds is seen after it.
  const std::int64_t taken_ns = preingest::wall_clock_ns();
  // A cache taken at a moment still to come was written under a clock since set back: its
  // statuses prove nothing.
  if (previous.taken_ns > taken_ns) previous.files.clear();
  const std::int64_t margin_ns = !cached                  ? 0
                                 : options.racy_margin_ns ? *options.racy_margin_ns
                                                          : preingest::racy_margin_ns(source_dir);
  std::vector<Signed> signed_files(cached ? paths.size() : 0);
  std::vector<std::string> out(paths.size());
  constexpr std::size_t kPerThread = 256;
  constexpr std::size_t kPerTake = 16;
  parallel::for_each_index(paths.size(), parallel::threads_for(paths.size(), kPerThread), kPerTake, [&](std::size_t i) {
    if (cached) {
      const auto hit = previous.files.find(rels[i]);
      signed_files[i] =
          sign_file(paths[i], hit == previous.files.end() ? nullptr : &hit->second, previous.taken_ns, margin_ns);
      out[i] = std::move(signed_files[i].signature);
    } else {
      out[i] = file_signature(paths[i], options.use_hash);
    }
  });
  files_read = options.use_hash ? static_cast<std::int64_t>(paths.size()) : 0;
  if (!cached) return out;
  files_read = 0;
  std::size_t stamped = 0;
  for (const auto& file : signed_files) {
    files_read += file.read ? 1 : 0;
    stamped += file.stamp ? 1 : 0;
  }
  logger().debug("signed %d file(s) of %s: %d read, the others by their cached status", paths.size(),
                 options.signature_cache.filename().string(), files_read);
  // Unchanged when every file kept its cached signature and none left: the cache stays as it is.
  if (options.reuse_signatures && files_read == 0 && stamped == previous.files.size()) return out;
  SignatureCache renewed;
  renewed.taken_ns = taken_ns;
  renewed.files.reserve(stamped);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (signed_files[i].stamp) renewed.files.emplace(rels[i], CachedSignature{*signed_files[i].stamp, out[i]});
  }
  try {
    save_signature_cache(options.signature_cache, renewed);
  } catch (const std::exception& e) {
    // The cache only saves reading: without it the next run reads every file again.
    logger().debug("signature cache not written to %s: %s", options.signature_cache, e.what());
  }
  return out;
}

}  // namespace

IncrementalPlan plan_staging_ingest(const stdfs::path& source_dir, const stdfs::path& manifest_path,
                                    const StagingPlanOptions& options) {
  if (!options.doc_id_fn) throw ValueError("plan_staging_ingest needs a doc_id_fn");
  // The signature cache is read while the folder is listed and filtered.
  std::future<SignatureCache> cache_read;
  if (options.use_hash && options.reuse_signatures && !options.signature_cache.empty()) {
    try {
      cache_read = std::async(std::launch::async, load_signature_cache, options.signature_cache);
    } catch (const std::system_error&) {
      // No thread to be had: it is read when it is needed.
    }
  }
  auto cache_as_read = [&]() -> SignatureCache {
    if (cache_read.valid()) return cache_read.get();
    if (!options.use_hash || !options.reuse_signatures || options.signature_cache.empty()) return {};
    return load_signature_cache(options.signature_cache);
  };
  const Value loaded = options.previous ? Value() : load_staging_ingest_manifest(manifest_path);
  const Value& previous = options.previous ? *options.previous : loaded;

  std::string glob = options.glob;
  if (glob.rfind("**/", 0) == 0) glob.erase(0, 3);
  std::vector<std::string> pattern{"**"};
  for (auto& part : split_components(glob)) pattern.push_back(part);

  // "**/<name pattern>", what the axes use: a file matches by its name alone, which saves
  // splitting every path into components.
  const bool by_name = pattern.size() == 2 && pattern[1] != "**";
  auto matches = [&](const std::string& rel) {
    if (by_name) return ::fnmatch(pattern[1].c_str(), rel.c_str() + (rel.rfind('/') + 1), 0) == 0;
    return glob_match(split_components(rel), 0, pattern, 0);
  };
  std::vector<TreeEntry> matching;
  if (is_folder(source_dir)) {
    for (auto& entry : list_tree(source_dir)) {
      // A real folder is never a file of the plan, whatever its name.
      if (entry.is_directory) continue;
      if (matches(entry.rel)) matching.push_back(std::move(entry));
    }
  }
  std::sort(matching.begin(), matching.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.rel < b.rel; });

  const stdfs::path real_root = real_root_of(source_dir);
  struct Candidate {
    std::string rel;
    std::string sig;
    std::string doc_id;
    const Value* previous = nullptr;  // the previous entry of the file, if any
  };
  // join_rel of the folder and a relative path, as the text after the folder's own: this runs
  // for every file of the folder.
  const std::string prefix = join_rel(source_dir, "").native();
  const bool by_prefix = prefix.empty() || prefix.back() == '/';
  auto path_of = [&](const std::string& rel) {
    return by_prefix ? stdfs::path(prefix + unescape_name(rel)) : join_rel(source_dir, rel);
  };
  std::vector<std::string> kept_rels;
  std::vector<stdfs::path> kept_paths;
  bool links_kept = false;
  for (const auto& entry : matching) {
    if (!is_confined_regular_file(source_dir, real_root, entry)) continue;
    stdfs::path path = path_of(entry.rel);
    if (options.path_filter && !options.path_filter(path)) continue;
    kept_rels.push_back(entry.rel);
    kept_paths.push_back(std::move(path));
    links_kept = links_kept || entry.is_link;
  }
  // A link to another file of the folder would store that document twice; the listing tells
  // whether there is any link to look at.
  if (links_kept && drop_inner_links(source_dir, kept_rels) > 0) {
    kept_paths.clear();
    for (const auto& rel : kept_rels) kept_paths.push_back(path_of(rel));
  }
  // The previous entries by relative path; views into `previous`, which outlives the plan.
  const auto previous_by_key = members_by_key(previous);
  // The id a previous entry holds, when its signature is `sig`: a file whose content is
  // unchanged has it still.
  const bool ids_known = options.ids_follow_content && options.use_hash;
  auto known_id = [&](const Value* entry, const std::string& sig) -> const std::string* {
    if (!ids_known || entry == nullptr || !entry->is_object()) return nullptr;
    const auto had = entry->find("sig");
    const auto id = entry->find("doc_id");
    if (had == entry->end() || id == entry->end() || !had->is_string() || !id->is_string()) return nullptr;
    const std::string& text = had->get_ref<const std::string&>();
    return text != "h:?" && text == sig ? &id->get_ref<const std::string&>() : nullptr;
  };
  std::int64_t files_read = 0;
  std::vector<std::string> sigs =
      signatures_of(source_dir, kept_paths, kept_rels, options, cache_as_read(), files_read);
  std::vector<Candidate> candidates;
  candidates.reserve(kept_rels.size());
  for (std::size_t at = 0; at < kept_rels.size(); ++at) {
    std::string& rel = kept_rels[at];
    const stdfs::path& path = kept_paths[at];
    std::string sig = std::move(sigs[at]);
    const Value* had = member(previous_by_key, rel);
    if (const std::string* id = known_id(had, sig)) {
      candidates.push_back({std::move(rel), std::move(sig), *id, had});
      continue;
    }
    std::string doc_id;
    try {
      doc_id = options.doc_id_fn(path, source_dir);
    } catch (const std::exception& e) {
      logger().warning("could not extract doc_id for %s: %s — using relpath", file_name_of(rel), e.what());
      doc_id = rel;
    }
    candidates.push_back({std::move(rel), std::move(sig), std::move(doc_id), had});
  }
  // doc id -> the relative path of the file that keeps it: the one the previous manifest stored
  // under that id when it is still there, else the first of the scan. Views into `previous` and
  // `candidates`, which stay as they are until the keepers are known.
  std::unordered_map<std::string_view, std::string_view> kept_rel;
  kept_rel.reserve(candidates.size());
  bool shared_ids = false;
  for (const auto& candidate : candidates) {
    shared_ids = !kept_rel.emplace(candidate.doc_id, candidate.rel).second || shared_ids;
  }
  // Only files that share an id need to know which of them the previous manifest stored.
  if (shared_ids) {
    std::unordered_map<std::string_view, std::string_view> keeper;
    for (auto it = previous.begin(); it != previous.end(); ++it) {
      const Value& entry = it.value();
      if (!entry.is_object()) continue;
      const auto id = entry.find("doc_id");
      if (id != entry.end() && id->is_string()) keeper.emplace(id->get_ref<const std::string&>(), it.key());
    }
    for (const auto& candidate : candidates) {
      auto stored = keeper.find(candidate.doc_id);
      if (stored != keeper.end() && stored->second == candidate.rel) kept_rel[candidate.doc_id] = candidate.rel;
    }
  }
  auto shown = [&](const std::string& rel) { return options.shown ? options.shown(rel) : rel; };
  std::vector<bool> kept(candidates.size(), true);
  std::vector<stdfs::path> duplicates;
  for (std::size_t at = 0; shared_ids && at < candidates.size(); ++at) {
    const Candidate& candidate = candidates[at];
    const std::string_view keeping = kept_rel.at(candidate.doc_id);
    kept[at] = keeping == candidate.rel;
    if (kept[at]) continue;
    logger().warning(
        "skipping %s: document id %r is also the id of %s in the same folder, which is kept — give the file an id "
        "of its own to keep both; it is tried again on the next run.",
        shown(candidate.rel), candidate.doc_id, shown(std::string(keeping)));
    duplicates.push_back(join_rel(source_dir, candidate.rel));
  }
  kept_rel.clear();
  std::vector<std::pair<std::string, Value>> entries;
  entries.reserve(candidates.size());
  // The previous entry of each member of `current`, in its order.
  std::vector<const Value*> previous_entries;
  previous_entries.reserve(candidates.size());
  for (std::size_t at = 0; at < candidates.size(); ++at) {
    if (!kept[at]) continue;
    Candidate& candidate = candidates[at];
    previous_entries.push_back(candidate.previous);
    Value record = Value::object();
    record["sig"] = std::move(candidate.sig);
    record["doc_id"] = std::move(candidate.doc_id);
    entries.emplace_back(std::move(candidate.rel), std::move(record));
  }
  // Each entry of the tree is listed once, so the relative paths are distinct.
  Value current = map_of_distinct(std::move(entries));

  IncrementalPlan plan;
  plan.duplicate_paths = std::move(duplicates);
  plan.files_read = files_read;
  // Ids of files that stay as they are: a vanished file with one of them (a duplicate that an
  // earlier version recorded) leaves that document in place. Views into `current`, which is
  // moved into the plan only after the last look at them.
  std::vector<std::string_view> kept_ids;
  std::size_t found = 0;
  std::size_t at = 0;
  for (auto it = current.begin(); it != current.end(); ++it) {
    const Value* prev = previous_entries[at++];
    found += prev != nullptr ? 1 : 0;
    // An entry that is no map, or has no "sig", cannot vouch for the file: ingest it again.
    bool unchanged =
        prev != nullptr && prev->is_object() && prev->contains("sig") && (*prev)["sig"] == it.value()["sig"];
    if (unchanged) {
      kept_ids.push_back(it.value()["doc_id"].get_ref<const std::string&>());
      continue;
    }
    plan.changed_paths.push_back(join_rel(source_dir, it.key()));
    plan.changed_doc_ids.push_back(it.value()["doc_id"].get<std::string>());
  }
  // Every previous entry is among the files found when as many were found as it has.
  if (found != previous_by_key.size()) {
    const auto current_by_key = members_by_key(current);
    const std::unordered_set<std::string_view> staying(kept_ids.begin(), kept_ids.end());
    for (auto it = previous.begin(); it != previous.end(); ++it) {
      if (member(current_by_key, it.key()) != nullptr) continue;
      const Value& entry = it.value();
      // An entry without a usable id falls back to the path, the staging axes' default id.
      std::string id;
      if (entry.is_object() && entry.contains("doc_id") && entry["doc_id"].is_string()) {
        id = entry["doc_id"].get<std::string>();
      } else if (entry.is_object() && entry.contains("doc_id")) {
        id = str(entry["doc_id"]);
      } else {
        id = it.key();
      }
      if (staying.count(id) == 0) plan.deleted_doc_ids.push_back(std::move(id));
    }
  }
  plan.total_files = static_cast<std::int64_t>(current.size());
  plan.next_manifest = std::move(current);
  return plan;
}

}  // namespace kesto::ingestion
