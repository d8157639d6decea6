#include "kesto/embedders/embed_meta.hpp"

#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"

namespace kesto::embed_meta {
namespace {

const Logger& logger() {
  static const Logger log = get_logger("kesto.embed_meta");
  return log;
}

std::string printed(const Value& value) {
  return value.is_string() ? quote(value.get<std::string>()) : repr(value);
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

void save(const std::filesystem::path& persist_dir, const Value& models) {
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
  }
}

void verify(const std::filesystem::path& persist_dir, const WantedModels& wanted, const VerifyOptions& options) {
  Value known = load(persist_dir);
  WantedModels fresh;
  for (const auto& [collection, model] : wanted)
    if (!known.contains(collection)) fresh.emplace_back(collection, model);
  for (const auto& [collection, model] : wanted) {
    if (!known.contains(collection)) continue;
    const Value& recorded = known[collection];
    if (recorded.is_null()) continue;
    if (recorded.is_string() && recorded.get<std::string>() == model) continue;
    throw EmbedModelMismatchError(
        "Collection " + quote(collection) + " was embedded with " + printed(recorded) + " but " + quote(model) +
        " is configured. Vectors are model-specific: querying across models returns nonsense. Either restore the "
        "previous model, or re-embed with `kesto-admin reindex --project <slug> --force`.");
  }
  if (options.record && !fresh.empty()) {
    for (const auto& [collection, model] : fresh) known[collection] = model;
    save(persist_dir, known);
  }
}

}  // namespace kesto::embed_meta
