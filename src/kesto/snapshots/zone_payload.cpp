#include "kesto/snapshots/zone_payload.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/snapshots/dir_archive.hpp"
#include "kesto/snapshots/gzip_stream.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::snapshots {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kRegistryFile = "projects.json";

// What a payload writer hands on, as one string; empty when it wrote nothing.
std::string collected(const std::function<bool(const ByteSink&)>& write) {
  std::string bytes;
  const ByteSink append = [&bytes](std::string_view piece) { bytes.append(piece); };
  write(append);
  return bytes;
}

void refuse_oversized_meta(std::uintmax_t bytes) {
  if (bytes > MAX_META_BYTES) {
    throw system::RegistryError("projects.json from the snapshot is " + std::to_string(bytes) +
                                " bytes, more than a registry holds");
  }
}

std::string settings_field_text(const Settings& settings, const std::string& field) {
  if (!Settings::has_field(field)) throw KeyError("the settings have no field " + quote(field));
  const Value value = settings.get(field);
  if (!value.is_string()) throw TypeError("the settings field " + quote(field) + " is not text");
  return value.get<std::string>();
}

bool is_number(const Value& v) {
  return v.is_number() && !v.is_boolean();
}

const Value& member(const Value& record, const char* key, std::size_t line) {
  auto it = record.find(key);
  if (it == record.end()) {
    throw ValueError("vector zone payload line " + std::to_string(line) + " has no " + quote(key));
  }
  return *it;
}

// The rows of a vector payload's text, taken in pieces of any size; every line is parsed and
// checked as it completes, before the caller touches the store.
class VectorPayloadRows {
 public:
  void take(std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::size_t taken = end == std::string_view::npos ? text.size() : end;
      if (partial_.size() + taken > MAX_VECTOR_LINE_BYTES) {
        throw ValueError("vector zone payload line " + std::to_string(lines_ + 1) + " is longer than " +
                         std::to_string(MAX_VECTOR_LINE_BYTES) + " bytes");
      }
      if (end == std::string_view::npos) {
        partial_.append(text);
        return;
      }
      if (partial_.empty()) {
        add(text.substr(0, end));
      } else {
        partial_.append(text.substr(0, end));
        add(partial_);
        partial_.clear();
      }
      text.remove_prefix(end + 1);
    }
  }

  // The rows, with a last line that has no "\n".
  ZoneBundle finish() {
    if (!partial_.empty()) add(partial_);
    partial_.clear();
    return std::move(bundle_);
  }

 private:
  void add(std::string_view line) {
    const std::size_t line_no = ++lines_;
    json::ParseOptions options;
    options.allow_nonfinite = true;
    Value record;
    try {
      record = json::parse(line, options);
    } catch (const ValueError& e) {
      throw ValueError("vector zone payload line " + std::to_string(line_no) + " is not JSON: " + e.what());
    }
    if (!record.is_object()) {
      throw ValueError("vector zone payload line " + std::to_string(line_no) + " is not a JSON object");
    }
    const Value& id = member(record, "id", line_no);
    const Value& e = member(record, "e", line_no);
    const Value& d = member(record, "d", line_no);
    const Value& m = member(record, "m", line_no);
    if (!id.is_string() || !d.is_string() || !m.is_object() || !e.is_array()) {
      throw ValueError("vector zone payload line " + std::to_string(line_no) + " holds a member of the wrong kind");
    }
    Vector vector;
    vector.reserve(e.size());
    for (const Value& component : e) {
      if (!is_number(component)) {
        throw ValueError("vector zone payload line " + std::to_string(line_no) + " has a non-numeric embedding");
      }
      vector.push_back(static_cast<float>(component.get<double>()));
    }
    if (!bundle_.embeddings.empty() && vector.size() != bundle_.embeddings.front().size()) {
      throw ValueError("vector zone payload line " + std::to_string(line_no) + " has an embedding of width " +
                       std::to_string(vector.size()) + ", the first has " +
                       std::to_string(bundle_.embeddings.front().size()));
    }
    bundle_.ids.push_back(id.get<std::string>());
    bundle_.embeddings.push_back(std::move(vector));
    bundle_.documents.push_back(d.get<std::string>());
    bundle_.metadatas.push_back(m);
  }

  ZoneBundle bundle_;
  std::string partial_;
  std::size_t lines_ = 0;
};

constexpr const char* kVectorPayload = "vector zone payload";

// The rows of a vector payload that `feed` hands to the reader it is given.
ZoneBundle parse_vector_payload(const std::function<void(GzipReader&)>& feed) {
  VectorPayloadRows rows;
  const ByteSink to_rows = [&rows](std::string_view text) { rows.take(text); };
  GzipReader reader(to_rows, kVectorPayload);
  feed(reader);
  return rows.finish();
}

// The width of the collection's existing table, or none when it has no table.
std::optional<std::size_t> existing_width(const Settings& settings, const std::string& collection) {
  stores::vectordb::Database db(settings.persist_dir, stores::vectordb::OpenMode::existing);
  const std::string table = stores::LanceStore::table_name_for(collection);
  if (!db.has_table(table)) return std::nullopt;
  return db.open_table(table).dimension();
}

}  // namespace

std::string zone_project_id(const Settings& settings) {
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  return system::resolve_project_id(settings, registry, false);
}

stdfs::path zone_graph_dir(const Settings& settings) {
  return system::graph_dir_for(settings, zone_project_id(settings));
}

stdfs::path zone_persist_dir(const SettingsOverrides& overrides) {
  if (auto given = overrides.find("persist_dir"); given != overrides.end()) {
    if (auto location = paths::resolve_location(given->second)) return *location;
  }
  return paths::persist_dir();
}

std::string zone_collection_name(const Settings& settings, std::string_view axis) {
  const std::string field = settings_field_text(settings, std::string(axis) + "_collection");
  return system::collection_name(zone_project_id(settings), settings.environment, field);
}

std::unique_ptr<stores::LanceStore> zone_vector_store(const Settings& settings, std::string_view axis) {
  const std::string collection = zone_collection_name(settings, axis);
  if (settings.store != "lance") throw ValueError("Unknown store: " + quote(settings.store));
  // Backing up or clearing the default pipeline's table here would report success over chunks
  // that the running pipeline never reads.
  if (settings.pipeline == "llamaindex") {
    throw NotImplementedError("zone snapshots hold the default pipeline's collections; " + quote(collection) +
                              " of KESTO_PIPELINE=llamaindex is not covered (use KESTO_SNAPSHOT_MODE=whole)");
  }
  return stores::LanceStore::open_existing(settings.persist_dir, collection);
}

namespace {

// Rows whose lines are made together, on one thread.
constexpr std::size_t kRowsPerRun = 128;

}  // namespace

void dump_vector_to(const Settings& settings, std::string_view axis, const ByteSink& out) {
  const ZoneBundle bundle = zone_vector_store(settings, axis)->export_zone();
  const std::size_t n = bundle.ids.size();
  if (bundle.embeddings.size() != n || bundle.documents.size() != n || bundle.metadatas.size() != n) {
    throw ValueError("zone bundle lists differ in length");
  }
  // The lines are made in runs of rows on threads of their own, a few runs ahead of the
  // compressor, and handed to it in row order.
  auto lines_of = [&bundle, n](std::size_t first) {
    std::string lines;
    for (std::size_t i = first; i < std::min(n, first + kRowsPerRun); ++i) {
      Value embedding = Value::array();
      for (float component : bundle.embeddings[i]) embedding.push_back(static_cast<double>(component));
      Value record = Value::object();
      record["id"] = bundle.ids[i];
      record["e"] = std::move(embedding);
      record["d"] = bundle.documents[i];
      record["m"] = bundle.metadatas[i];
      lines += json::dump(record);
      lines += '\n';
    }
    return lines;
  };
  GzipMemberWriter member(out, GzipHeader::stamped);
  std::deque<std::future<std::string>> runs;
  const std::size_t ahead = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  for (std::size_t first = 0; first < n || !runs.empty();) {
    while (first < n && runs.size() < ahead) {
      try {
        runs.push_back(std::async(std::launch::async, lines_of, first));
      } catch (const std::system_error&) {
        // No thread to be had: the run is made here.
        std::promise<std::string> made;
        made.set_value(lines_of(first));
        runs.push_back(made.get_future());
      }
      first += kRowsPerRun;
    }
    member.write(runs.front().get());
    runs.pop_front();
  }
  member.finish();
}

std::string dump_vector(const Settings& settings, std::string_view axis) {
  return collected([&](const ByteSink& out) {
    dump_vector_to(settings, axis, out);
    return true;
  });
}

namespace {

// Replaces the axis' rows with the bundle's, once its width fits the collection's table.
void load_vector_rows(const Settings& settings, std::string_view axis, const ZoneBundle& bundle) {
  const std::string collection = zone_collection_name(settings, axis);
  if (!bundle.embeddings.empty()) {
    const std::size_t width = bundle.embeddings.front().size();
    if (auto table_width = existing_width(settings, collection); table_width && *table_width != width) {
      throw ValueError("vector zone payload of width " + std::to_string(width) + " does not fit the collection " +
                       quote(collection) + " of width " + std::to_string(*table_width));
    }
  }
  // One transaction: a kill or a failed write halfway leaves the old rows, never an empty zone.
  zone_vector_store(settings, axis)->replace_zone(bundle);
}

}  // namespace

void load_vector(const Settings& settings, std::string_view axis, std::string_view raw) {
  load_vector_rows(settings, axis, parse_vector_payload([raw](GzipReader& reader) {
                     reader.feed(raw);
                     reader.finish();
                   }));
}

std::string dump_meta(const Settings& settings) {
  const stdfs::path file = stdfs::path(settings.persist_dir) / kRegistryFile;
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return {};
  return fs::read_bytes(file);
}

void check_meta(std::string_view raw) {
  refuse_oversized_meta(raw.size());
  system::ProjectRegistry restored{stdfs::path()};
  restored.load_text(raw);
  // Two projects on one id would read and write each other's collections and graph.
  std::map<std::string, std::string> owner;
  for (const system::ProjectRecord* record : restored.projects()) {
    auto [it, fresh] = owner.emplace(record->id, record->slug);
    if (!fresh) {
      throw system::RegistryError("projects.json: projects " + quote(it->second) + " and " + quote(record->slug) +
                                  " share the id " + quote(record->id));
    }
  }
}

void load_meta(const Settings& settings, std::string_view raw) {
  check_meta(raw);
  stdfs::create_directories(settings.persist_dir);
  fs::atomic_write_text(stdfs::path(settings.persist_dir) / kRegistryFile, raw);
}

ZonePayloadSource::ZonePayloadSource(const Settings& settings, std::string_view zone)
    : settings_(settings), zone_(zone) {
  if (zone == META_ZONE) location_ = stdfs::path(settings.persist_dir) / kRegistryFile;
  if (zone == GRAPH_ZONE) location_ = zone_graph_dir(settings);
}

bool ZonePayloadSource::has_payload() const {
  std::error_code ec;
  if (zone_ == META_ZONE) return stdfs::file_size(location_, ec) > 0 && !ec;
  if (zone_ == GRAPH_ZONE) return stdfs::exists(location_, ec);
  return true;
}

bool ZonePayloadSource::write(const ByteSink& out) const {
  if (zone_ == META_ZONE) {
    // The registry is small and capped on the way back; it goes in one piece.
    const std::string registry = dump_meta(settings_);
    if (registry.empty()) return false;
    out(registry);
    return true;
  }
  if (zone_ == GRAPH_ZONE) return dump_dir_to(location_, out);
  dump_vector_to(settings_, zone_, out);
  return true;
}

std::string build_zone_payload(const Settings& settings, std::string_view zone) {
  const ZonePayloadSource source(settings, zone);
  return collected([&source](const ByteSink& out) { return source.write(out); });
}

std::uintmax_t graph_restore_max_bytes() {
  return static_cast<std::uintmax_t>(env_int("KESTO_RESTORE_MAX_GRAPH_BYTES", std::int64_t{4} << 30, 1));
}

namespace {

// Every SQLite database of a restored graph folder must be one: random bytes behind the header,
// or a cut file, are refused before they replace the local graph.
void check_graph_files(const stdfs::path& extracted) {
  for (const auto& entry : stdfs::recursive_directory_iterator(extracted)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    // The tree is the restore's own, extracted aside: nothing else writes to it.
    std::string magic(16, '\0');
    {
      std::ifstream in(entry.path(), std::ios::binary);
      in.read(magic.data(), 16);
      if (in.gcount() < 16) continue;
    }
    if (magic != std::string_view("SQLite format 3\0", 16)) continue;
    const std::string name = entry.path().lexically_relative(extracted).string();
    std::string verdict;
    try {
      sqlite::Connection db(entry.path(), sqlite::OpenOptions{.mode = sqlite::OpenMode::read_only});
      sqlite::Statement check(db, "PRAGMA quick_check");
      while (check.step()) {
        const std::string line = check.text(0);
        if (line != "ok") verdict += (verdict.empty() ? "" : "; ") + line;
      }
    } catch (const std::exception& e) {
      verdict = e.what();
    }
    if (!verdict.empty()) {
      throw ArchiveError("The graph snapshot's " + name + " is no sound SQLite database (" + verdict.substr(0, 300) +
                         "); the local graph is left as it was");
    }
  }
}

ExtractChecks graph_checks() {
  return ExtractChecks{.max_bytes = graph_restore_max_bytes(), .verify = check_graph_files};
}

}  // namespace

void apply_zone_payload(const Settings& settings, std::string_view zone, std::string_view raw) {
  if (zone == META_ZONE) return load_meta(settings, raw);
  if (zone == GRAPH_ZONE) return load_dir(zone_graph_dir(settings), raw, graph_checks());
  load_vector(settings, zone, raw);
}

void apply_zone_payload_file(const Settings& settings, std::string_view zone, const stdfs::path& payload) {
  if (zone == META_ZONE) {
    refuse_oversized_meta(stdfs::file_size(payload));
    return load_meta(settings, fs::read_bytes(payload));
  }
  if (zone == GRAPH_ZONE) return load_dir_file(zone_graph_dir(settings), payload, graph_checks());
  load_vector_rows(settings, zone,
                   parse_vector_payload([&payload](GzipReader& reader) { gunzip_file(payload, reader); }));
}

}  // namespace kesto::snapshots
