#include "kesto/embedders/embed_meta.hpp"

#include <mutex>

#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"

namespace kesto::embedders::embed_meta {
namespace {

Logger logger() {
  return get_logger("kesto.embed_meta");
}

std::string printed(const Value& value) {
  return value.is_string() ? quote(value.get<std::string>()) : repr(value);
}

// Record updates of one process read, change and write the whole file; they take turns so that
// two collections written at once both stay on record.
std::mutex& update_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool holds_no_vectors(const VerifyOptions& options, const std::string& collection) {
  if (!options.rows) return false;
  try {
    return options.rows(collection) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::filesystem::path path_for(const std::filesystem::path& persist_dir) {
  return persist_dir / FILENAME;
}

Value load(const std::filesystem::path& persist_dir) {
  Value data;
  try {
    data = json::parse(fs::read_utf8(path_for(persist_dir)));
  } catch (const std::exception&) {
    return Value::object();
  }
  if (!data.is_object() || !data.contains("collections") || !data["collections"].is_object()) return Value::object();
  return data["collections"];
}

bool save(const std::filesystem::path& persist_dir, const Value& models) {
  const auto path = path_for(persist_dir);
  Value data = Value::object();
  data["collections"] = models.is_object() ? models : Value::object();
  data["version"] = 1;
  try {
    std::error_code ec;
    std::filesystem::create_directories(persist_dir, ec);
    if (ec) raise_os_error(ec.value(), persist_dir.string());
    json::write_state_file(path, data);
  } catch (const OSError& e) {
    logger().warning("could not record embedding metadata in %s: %s", path, e.what());
    return false;
  }
  return true;
}

std::string model_identity(const std::string& name) {
  if (name.empty()) return name;
  const std::filesystem::path path(name);
  std::error_code ec;
  if (!path.is_absolute() && !std::filesystem::is_directory(path, ec)) return name;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return name;
  return paths::normalise(absolute).string();
}

bool same_model(const std::string& recorded, const std::string& configured) {
  if (recorded == configured) return true;
  const std::string recorded_identity = model_identity(recorded);
  const std::string configured_identity = model_identity(configured);
  if (recorded_identity == configured_identity) return true;
  std::error_code ec;
  if (!std::filesystem::is_directory(recorded_identity, ec) || !std::filesystem::is_directory(configured_identity, ec))
    return false;
  return std::filesystem::equivalent(recorded_identity, configured_identity, ec) && !ec;
}

bool record_written(const std::filesystem::path& persist_dir, const std::string& collection, const std::string& model) {
  std::lock_guard lock(update_mutex());
  Value known = load(persist_dir);
  if (known.contains(collection)) {
    const Value& recorded = known[collection];
    if (recorded.is_null()) return true;
    if (recorded.is_string() && same_model(recorded.get<std::string>(), model)) return true;
  }
  known[collection] = model_identity(model);
  return save(persist_dir, known);
}

void verify(const std::filesystem::path& persist_dir, const WantedModels& wanted, const VerifyOptions& options) {
  Value known = load(persist_dir);
  WantedModels fresh;
  for (const auto& [collection, model] : wanted)
    if (!known.contains(collection)) fresh.emplace_back(collection, model);
  WantedModels replaced;
  for (const auto& [collection, model] : wanted) {
    if (!known.contains(collection)) continue;
    const Value& recorded = known[collection];
    if (recorded.is_null()) continue;
    if (recorded.is_string() && same_model(recorded.get<std::string>(), model)) continue;
    if (holds_no_vectors(options, collection)) {
      // Nothing was embedded with the recorded model, so the configured one can take over.
      logger().warning("Collection %s was recorded with %s but holds no vectors \u2014 %s %s%s", quote(collection),
                       printed(recorded), options.rerecord ? "recording" : "serving it with", quote(model),
                       options.rerecord ? " instead." : ".");
      replaced.emplace_back(collection, model);
      continue;
    }
    throw EmbedModelMismatchError(
        "Collection " + quote(collection) + " was embedded with " + printed(recorded) + " but " + quote(model) +
        " is configured. Vectors are model-specific: querying across models returns nonsense. Either restore the "
        "previous model, or re-embed with `kesto-admin reindex --project <slug> --force`.");
  }
  bool changed = false;
  if (options.record) {
    for (const auto& [collection, model] : fresh) known[collection] = model, changed = true;
  }
  if (options.rerecord) {
    for (const auto& [collection, model] : replaced) known[collection] = model, changed = true;
  }
  if (changed) {
    std::lock_guard lock(update_mutex());
    save(persist_dir, known);
  }
}

}  // namespace kesto::embedders::embed_meta
