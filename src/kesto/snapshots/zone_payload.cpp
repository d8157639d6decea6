#include "kesto/snapshots/zone_payload.hpp"

#include <zlib.h>

#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/snapshots/dir_archive.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::snapshots {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kRegistryFile = "projects.json";

// One gzip member of `data`: DEFLATE level 9, no file name, the current time in the header.
std::string gzip_member(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw RuntimeError("cannot start gzip compression");
  }
  gz_header header{};
  header.time = static_cast<uLong>(std::time(nullptr));
  header.os = 255;
  deflateSetHeader(&z, &header);
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw RuntimeError("gzip compression failed");
  out.resize(written);
  return out;
}

// The content of every gzip member of `raw`, one after the other.
std::string gunzip(std::string_view raw) {
  if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0x1f || static_cast<unsigned char>(raw[1]) != 0x8b) {
    throw ValueError("vector zone payload is not gzip data");
  }
  std::string out;
  std::size_t offset = 0;
  std::vector<char> buffer(1 << 16);
  while (offset < raw.size()) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw RuntimeError("cannot start gzip decompression");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + offset));
    z.avail_in = static_cast<uInt>(raw.size() - offset);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&z);
        throw ValueError("vector zone payload is not valid gzip data");
      }
      out.append(buffer.data(), buffer.size() - z.avail_out);
      if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
        inflateEnd(&z);
        throw ValueError("vector zone payload is truncated");
      }
    }
    offset += z.total_in;
    inflateEnd(&z);
  }
  return out;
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

// The payload's rows, every line parsed and checked before the caller touches the store.
ZoneBundle parse_vector_payload(std::string_view raw) {
  const std::string text = gunzip(raw);
  ZoneBundle bundle;
  std::size_t start = 0;
  std::size_t line_no = 0;
  json::ParseOptions options;
  options.allow_nonfinite = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++line_no;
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
    if (!bundle.embeddings.empty() && vector.size() != bundle.embeddings.front().size()) {
      throw ValueError("vector zone payload line " + std::to_string(line_no) + " has an embedding of width " +
                       std::to_string(vector.size()) + ", the first has " +
                       std::to_string(bundle.embeddings.front().size()));
    }
    bundle.ids.push_back(id.get<std::string>());
    bundle.embeddings.push_back(std::move(vector));
    bundle.documents.push_back(d.get<std::string>());
    bundle.metadatas.push_back(m);
  }
  return bundle;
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

std::string dump_vector(const Settings& settings, std::string_view axis) {
  const ZoneBundle bundle = zone_vector_store(settings, axis)->export_zone();
  const std::size_t n = bundle.ids.size();
  if (bundle.embeddings.size() != n || bundle.documents.size() != n || bundle.metadatas.size() != n) {
    throw ValueError("zone bundle lists differ in length");
  }
  std::string lines;
  for (std::size_t i = 0; i < n; ++i) {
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
  return gzip_member(lines);
}

void load_vector(const Settings& settings, std::string_view axis, std::string_view raw) {
  const ZoneBundle bundle = parse_vector_payload(raw);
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

std::string dump_meta(const Settings& settings) {
  const stdfs::path file = stdfs::path(settings.persist_dir) / kRegistryFile;
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return {};
  return fs::read_bytes(file);
}

void check_meta(std::string_view raw) {
  if (raw.size() > MAX_META_BYTES) {
    throw system::RegistryError("projects.json from the snapshot is " + std::to_string(raw.size()) +
                                " bytes, more than a registry holds");
  }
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

std::string build_zone_payload(const Settings& settings, std::string_view zone) {
  if (zone == META_ZONE) return dump_meta(settings);
  if (zone == GRAPH_ZONE) return dump_dir(zone_graph_dir(settings));
  return dump_vector(settings, zone);
}

void apply_zone_payload(const Settings& settings, std::string_view zone, std::string_view raw) {
  if (zone == META_ZONE) return load_meta(settings, raw);
  if (zone == GRAPH_ZONE) return load_dir(zone_graph_dir(settings), raw);
  load_vector(settings, zone, raw);
}

}  // namespace kesto::snapshots
