// promote-memory: staged write-back records into the store of the current project.

#include <iostream>

#include "kesto/admin/commands.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/sources/writeback.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::admin {

namespace {

// A member that is absent, null or empty counts as an empty map; any other non-map is refused.
Value map_member(const Value& record, const char* key) {
  if (!record.contains(key)) return Value::object();
  const Value& value = record[key];
  if (value.is_object()) return value;
  if (value.is_null() || (value.is_array() && value.empty()) || (value.is_string() && value.empty()) ||
      (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0)) {
    return Value::object();
  }
  throw TypeError("record member '" + std::string(key) + "' must be a map");
}

Value member_or(const Value& map, const char* key, Value fallback) {
  return map.contains(key) ? map[key] : fallback;
}

const std::string& required_text(const Value& record, const char* key) {
  if (!record.contains(key)) throw KeyError(std::string("'") + key + "'");
  if (!record[key].is_string()) throw TypeError("record member '" + std::string(key) + "' must be text");
  return record[key].get_ref<const std::string&>();
}

Document document_of(const Value& record) {
  const std::string& id = required_text(record, "id");
  const std::string& body = required_text(record, "body");
  Value metadata = map_member(record, "metadata");
  const Value provenance = map_member(record, "provenance");
  // Set after the record's own metadata, so these win over keys of the same name.
  metadata["title"] = member_or(record, "title", "");
  metadata["provenance_source"] = member_or(provenance, "source", "agent");
  metadata["provenance_recorded_at"] = member_or(provenance, "recorded_at", "");
  return Document(id, body, metadata);
}

}  // namespace

int cmd_promote_memory(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  system::BuildOptions options;
  options.auto_register = true;
  const system::KestoSystem built = system::build_system(settings, options);
  std::vector<std::string> axes;
  if (auto only = text_arg(args, "axis")) {
    axes.push_back(*only);
  } else {
    axes.assign(sources::writeback::WRITEBACK_AXES.begin(), sources::writeback::WRITEBACK_AXES.end());
  }
  const std::filesystem::path store = settings.persist_dir;
  int promoted = 0;
  for (const auto& axis : axes) {
    for (const auto& [path, record] : sources::writeback::iter_pending(store, axis)) {
      const Document document = document_of(record);
      system::axis_pipeline(built, sources::writeback::writeback_target(axis).value())
          ->ingest(documents_from({document}));
      // Moved only once stored, so a promoted record is always in the store.
      sources::writeback::archive_promoted(store, axis, path);
      std::cout << "promoted " << axis << "/" << document.id() << std::endl;
      ++promoted;
    }
  }
  std::cout << "Promoted " << promoted << " pending item(s)." << std::endl;
  return 0;
}

}  // namespace kesto::admin
