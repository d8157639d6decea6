// The tools that choose what a session works on (project, environment), read and write the
// workspace default project, and list or change the runtime configuration.

#include <algorithm>
#include <system_error>

#include "kesto/auth/resolver.hpp"
#include "kesto/core/env_file.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/runtime_config.hpp"
#include "kesto/server/session.hpp"
#include "kesto/server/settings_file.hpp"
#include "kesto/server/tool_declarations.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::server {

namespace {

using mcp::ToolArguments;

const Value not_initialized{{"error", "server not initialized"}};

Value slugs_of(const std::vector<std::pair<std::string, std::string>>& projects) {
  Value list = Value::array();
  for (const auto& entry : projects) list.push_back(entry.first);
  return list;
}

// The level of a caller that no grant map speaks for: the local owner and admin credentials
// write, every other credential only reads.
const char* ungranted_access(const CallContext& context) {
  return context.admin() ? "write" : "read";
}

Value list_projects(const ToolArguments&, const CallContext& context, ServerState& state) {
  auto settings = state.settings();
  if (!settings) return not_initialized;
  const std::string key = context.session_key();
  auto grant = context.grant();
  auto active = resolve_active_project(state, *settings, grant, key);
  Value out = Value::object();
  Value projects = Value::array();
  if (grant) {
    for (const auto& [slug, access] : projects_for_grant(*settings, *grant)) {
      projects.push_back(Value{{"project", slug}, {"access", access}});
    }
    out["projects"] = std::move(projects);
    out["active_project"] = active ? Value(*active) : Value(nullptr);
    return out;
  }
  if (local_multiproject()) {
    for (const std::string& slug : registered_projects(*settings)) {
      projects.push_back(Value{{"project", slug}, {"access", ungranted_access(context)}});
    }
    out["projects"] = std::move(projects);
    out["active_project"] = active ? Value(*active) : Value(nullptr);
    out["note"] = "local multi-project (trusted local owner; authz off)";
    return out;
  }
  projects.push_back(Value{{"project", settings->project}, {"access", ungranted_access(context)}});
  out["projects"] = std::move(projects);
  out["active_project"] = settings->project;
  out["note"] = "authz disabled \u2014 single project";
  return out;
}

Value use_project(const ToolArguments& args, const CallContext& context, ServerState& state) {
  auto settings = state.settings();
  if (!settings) return not_initialized;
  const std::string slug = args.text("project");
  const std::string key = context.session_key();
  std::string access = ungranted_access(context);
  if (auto grant = context.grant()) {
    auto allowed = projects_for_grant(*settings, *grant);
    auto found = std::find_if(allowed.begin(), allowed.end(), [&](const auto& entry) { return entry.first == slug; });
    if (found == allowed.end())
      return Value{{"error", "access denied to project " + slug}, {"available", slugs_of(allowed)}};
    access = found->second;
  } else if (!local_multiproject()) {
    if (slug != settings->project)
      return Value{{"error", "authz disabled; this server serves only " + settings->project}};
  } else {
    auto registered = registered_projects(*settings);
    if (std::find(registered.begin(), registered.end(), slug) == registered.end()) {
      Value available = Value::array();
      for (const auto& name : registered) available.push_back(name);
      return Value{{"error", "unknown local project " + slug}, {"available", std::move(available)}};
    }
  }
  state.set_session_project(key, slug);
  return Value{{"active_project", slug}, {"access", access}};
}

Value use_environment(const ToolArguments& args, const CallContext& context, ServerState& state) {
  auto settings = state.settings();
  if (!settings) return not_initialized;
  std::string environment;
  try {
    environment = system::validate_environment(args.text("environment"));
  } catch (const system::RegistryError& refused) {
    return Value{{"error", refused.what()}};
  }
  const std::string key = context.session_key();
  state.set_session_environment(key, environment);
  auto project = resolve_active_project(state, *settings, context.grant(), key);
  Value result = Value::object();
  result["active_environment"] = environment;
  result["active_project"] = project ? Value(*project) : Value(nullptr);
  result["note"] =
      "Session-scoped \u2014 resets on server restart. Use kesto-server --env to change the startup default.";
  return result;
}

// The refusal of a change to what every project shares, for an admin of some projects only.
std::string server_admin_required(const std::string& what) {
  return what +
         " changes what every project of this server shares; it requires an admin whose grant covers all projects "
         "(\"*\"). Your grant is limited to some projects.";
}

Value default_project(const ToolArguments& args, const CallContext& context, ServerState& state) {
  auto settings = state.settings();
  if (!settings) return not_initialized;
  auto project = args.optional_text("project");
  if (!project) {
    return Value{{"default_project", settings->project},
                 {"source", "KESTO_PROJECT (env var / .env)"},
                 {"note", "The persistent default of new sessions; use_project changes only the current session."}};
  }
  if (!context.admin()) {
    return Value{{"error", "setting default_project requires an admin credential (kesto.admin)."}};
  }
  if (!context.server_admin()) return Value{{"error", server_admin_required("setting default_project")}};
  std::string slug;
  try {
    slug = system::validate_slug(*project);
  } catch (const system::RegistryError& refused) {
    return Value{{"error", refused.what()}, {"project", *project}};
  }
  // The workspace default belongs to the folder the server runs in, created there when missing,
  // so that it never changes the default of every other workspace of the machine.
  const std::filesystem::path local_file = paths::env_file_chain().second;
  std::error_code unresolved;
  std::filesystem::path target = std::filesystem::absolute(local_file, unresolved);
  if (unresolved) target = local_file;
  std::lock_guard lock(state.settings_lock());
  try {
    env_file::commit_change(target, "KESTO_PROJECT", slug);
  } catch (const std::exception& failure) {
    return Value{{"error", "Failed to write " + target.string() + ": " + failure.what()}, {"project", slug}};
  }
  state.set_runtime_override("KESTO_PROJECT", slug);
  return Value{{"default_project", slug},
               {"previous", settings->project},
               {"persisted_to", target.string()},
               {"note", "Sessions of this server keep their start-up default until it restarts."}};
}

// The current value of a configuration variable: the server's (its runtime override, else the
// process environment's), else the settings field it maps to, else none.
Value current_config_value(const std::string& key, const Settings& settings, const ServerState& state) {
  if (auto raw = state.config_value(key)) return *raw;
  if (auto field = field_for_variable(key)) return settings.get(*field);
  return nullptr;
}

Value list_runtime_config(const ToolArguments&, const CallContext& context, ServerState& state) {
  auto scope = context.scope();
  Value out = Value::object();
  Value hidden = Value::array();
  for (const auto& [category, keys] : runtime_config::all_keys_by_category()) {
    if (category == runtime_config::ConfigCategory::HIDDEN) {
      for (const std::string& key : keys) {
        if (auto value = state.config_value(key); value && !value->empty()) hidden.push_back(key);
      }
      continue;
    }
    Value bucket = Value::object();
    for (const std::string& key : keys) bucket[key] = current_config_value(key, *scope.settings, state);
    out[runtime_config::category_value(category)] = std::move(bucket);
  }
  out["hidden"] = std::move(hidden);
  return out;
}

Value set_runtime_config(const ToolArguments& args, const CallContext& context, ServerState& state) {
  const std::string key = args.text("key");
  const std::string value = args.text("value");
  if (!context.admin()) {
    return Value{
        {"error", "set_runtime_config requires an admin credential (kesto.admin). Your token grants read-only access."},
        {"key", key}};
  }
  if (!context.server_admin()) return Value{{"error", server_admin_required("set_runtime_config")}, {"key", key}};
  auto settings = state.settings();
  if (!settings) return not_initialized;
  runtime_config::ConfigCategory category{};
  try {
    category = runtime_config::classify(key);
  } catch (const runtime_config::UnknownConfigKeyError&) {
    return Value{
        {"error", "Key " + key + " is not a known Kesto setting; list_runtime_config shows the editable keys."},
        {"key", key}};
  }
  const std::string category_name = runtime_config::category_value(category);
  using runtime_config::ConfigCategory;
  // A token sent to a hidden key is never echoed back into the conversation.
  const std::string shown_value = category == ConfigCategory::HIDDEN ? std::string("<hidden>") : value;
  auto refuse = [&](const std::string& message) {
    return Value{{"error", message}, {"key", key}, {"category", category_name}, {"value", shown_value}};
  };
  if (category == ConfigCategory::HIDDEN) {
    return refuse("Key " + key + " is a token. Tokens must be exported in the shell environment, not set via MCP.");
  }
  if (category == ConfigCategory::READONLY) {
    return refuse("Key " + key + " is read-only via MCP (scope/security-sensitive).");
  }
  if (category == ConfigCategory::EDITABLE_WITH_RESTART && !args.boolean("confirm_structural")) {
    return refuse("Key " + key +
                  " is structural and requires `confirm_structural=True` (the change will only take effect after "
                  "restarting kesto-server).");
  }
  try {
    runtime_config::validate_value(key, Value(value));
  } catch (const std::exception& refused) {
    return refuse(refused.what());
  }
  const std::filesystem::path target = settings_env_file();
  std::lock_guard lock(state.settings_lock());
  Value old_value = current_config_value(key, *settings, state);
  try {
    env_file::commit_change(target, key, value);
  } catch (const std::exception& failure) {
    return Value{{"error", "Failed to write " + target.string() + ": " + failure.what()}, {"key", key}};
  }
  state.set_runtime_override(key, value);
  const bool now = category == ConfigCategory::EDITABLE_NOW;
  if (now) state.set_settings(load_settings(state.settings_overrides()));
  return Value{{"key", key},
               {"old_value", old_value},
               {"new_value", value},
               {"category", category_name},
               {"takes_effect", now ? "immediately" : "on_restart"},
               {"env_file", target.string()}};
}

}  // namespace

using namespace params;

ToolDeclaration list_projects_tool() {
  return {"list_projects",
          "Discovery: the projects this credential can access, each with its level (\"write\" for admin, "
          "\"read\"), plus the current session's active project.",
          {},
          list_projects};
}

ToolDeclaration use_project_tool() {
  return {"use_project",
          "Set the current project of this session. The following memory tools operate on it and echo "
          "`active_project` in their results. Validated against the caller's grant, with an access-denied "
          "error when not allowed.",
          {text("project")},
          use_project};
}

ToolDeclaration use_environment_tool() {
  return {"use_environment",
          "Set the active environment for this session. The following memory tools (queries, graph and audit "
          "tools) operate on the chosen (project, environment) corpus, to compare stages such as dev and prd. "
          "Standard environments: dev, col, pre, prd; custom slugs accepted. Session-scoped and reset by a "
          "restart (`kesto-server --env` changes the start-up default).",
          {text("environment")},
          use_environment};
}

ToolDeclaration default_project_tool() {
  return {"default_project",
          "Read, or with `project` persistently write, the workspace default project (`KESTO_PROJECT` in "
          "`.env` and in the process environment). Writing needs an admin credential. Distinct from "
          "`use_project`, which is session-scoped and reset by a restart.",
          {text_or_null("project")},
          default_project};
}

ToolDeclaration list_runtime_config_tool() {
  return {"list_runtime_config",
          "Show current Kesto settings, categorized by mutability. Four buckets: `editable_now` (safe to "
          "change from chat, effective from the next tool call), `editable_with_restart` (structural: written "
          "only with `confirm_structural` true, effective after a restart), `readonly` (scope or "
          "security-sensitive, refused by `set_runtime_config`), `hidden` (token-shaped: names listed only "
          "when the variable is set, values never returned).",
          {},
          list_runtime_config};
}

ToolDeclaration set_runtime_config_tool() {
  return {"set_runtime_config",
          "Update a Kesto configuration value in both the live process and `.env`. `key` is the full variable "
          "name (such as `KESTO_GHMODELS_MODEL`). Editable-now keys apply at once (process environment, "
          "`.env` rewritten with an audit comment, settings reloaded); editable-with-restart keys need "
          "`confirm_structural` true and reach the running system only after a restart; read-only, hidden and "
          "unknown keys are refused.",
          {text("key"), text("value"), flag("confirm_structural", false)},
          set_runtime_config};
}

}  // namespace kesto::server
