// promote-memory: staged write-back records into the store of the current project.

#include <iostream>
#include <map>
#include <optional>

#include "kesto/admin/commands.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/sources/writeback.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/registry.hpp"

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
  const std::optional<std::string> given_project = text_arg(args, "project");
  const std::optional<std::string> given_env = text_arg(args, "environment");
  std::vector<std::string> axes;
  if (auto only = text_arg(args, "axis")) {
    axes.push_back(*only);
  } else {
    axes.assign(sources::writeback::WRITEBACK_AXES.begin(), sources::writeback::WRITEBACK_AXES.end());
  }
  // A record goes into the project and environment it was staged under; the system of each is
  // assembled (and its project registered) only when a record is promoted into it.
  std::map<std::pair<std::string, std::string>, system::KestoSystem> systems;
  auto system_for = [&](const sources::writeback::StagedScope& scope) -> const system::KestoSystem& {
    const auto key = std::make_pair(scope.project, scope.environment);
    auto it = systems.find(key);
    if (it != systems.end()) return it->second;
    const Settings target = load_settings({{"project", scope.project}, {"environment", scope.environment}});
    hold_write_lock(target, target.project, args);
    system::BuildOptions options;
    options.auto_register = true;
    return systems.emplace(key, system::build_system(target, options)).first->second;
  };
  const std::filesystem::path store = settings.persist_dir;
  int promoted = 0;
  int refused = 0;
  for (const auto& axis : axes) {
    for (const auto& [path, record] : sources::writeback::iter_pending(store, axis)) {
      const Document document = document_of(record);
      std::optional<sources::writeback::StagedScope> scope = sources::writeback::staged_scope(record);
      if (!scope && given_project) scope = {*given_project, given_env.value_or("")};
      if (!scope) {
        admin_logger().error(
            "%s/%s records no project it was staged for, so it stays pending; promote it with --project <slug> "
            "(and --env).",
            axis, document.id());
        ++refused;
        continue;
      }
      if (scope->environment.empty()) scope->environment = settings.environment;
      try {
        system::validate_slug(scope->project);
        system::validate_environment(scope->environment);
      } catch (const std::exception& e) {
        admin_logger().error("%s/%s names a project it cannot be filed under (%s), so it stays pending.", axis,
                             document.id(), e.what());
        ++refused;
        continue;
      }
      system::axis_pipeline(system_for(*scope), sources::writeback::writeback_target(axis).value())
          ->ingest(documents_from({document}));
      // Moved only once stored, so a promoted record is always in the store.
      sources::writeback::archive_promoted(store, axis, path);
      std::cout << "promoted " << axis << "/" << document.id() << std::endl;
      ++promoted;
    }
  }
  std::cout << "Promoted " << promoted << " pending item(s)." << std::endl;
  return refused > 0 ? 2 : 0;
}

}  // namespace kesto::admin
