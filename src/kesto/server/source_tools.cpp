// The tools that change what a project's memory is fed from or holds: source bindings and
// their sync, write-back proposals, flushing an axis, and the two agent-side ingest tools.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "kesto/auth/resolver.hpp"
#include "kesto/core/clock.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/text.hpp"
#include "kesto/server/identity.hpp"
#include "kesto/server/ingest_paths.hpp"
#include "kesto/server/session.hpp"
#include "kesto/server/tool_declarations.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "kesto/sources/bindings.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/sources/sync.hpp"
#include "kesto/sources/writeback.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/registry.hpp"
#include "kesto/system/write_lock.hpp"

namespace kesto::server {

namespace {

namespace fs = std::filesystem;
using mcp::ToolArguments;

const Value not_initialized{{"error", "server not initialized"}};

// A refusal when the caller may not change `project`: the caller's grant must reach it with write
// access; a bad slug is refused for every caller, since the slug names files and child
// arguments. None when the change may go ahead.
std::optional<Value> refuse_project(const Settings& settings, const std::string& project,
                                    const std::optional<auth::Effective>& grant) {
  try {
    system::validate_slug(project);
  } catch (const system::RegistryError& refused) {
    return Value{{"error", refused.what()}, {"project", project}};
  }
  if (!grant) return std::nullopt;
  for (const auto& [slug, access] : projects_for_grant(settings, *grant)) {
    if (slug == project && access == "write") return std::nullopt;
  }
  return Value{{"error", "write access to project " + project + " is not granted to this credential"},
               {"project", project}};
}

std::optional<Value> refuse_location(const std::string& location) {
  if (location == "cloud" || location == "local") return std::nullopt;
  return Value{{"error", "location must be cloud or local, got " + quote(location)}};
}

// A refusal for a code folder that is a file-system root or a home folder, which would feed a
// whole disk or account into the code axis, or Kesto's own home or store.
std::optional<Value> refuse_code_root(const fs::path& resolved, const Settings& settings) {
  auto reason = paths::broad_folder_reason(resolved);
  // The server's own store, wherever its settings put it.
  if (!reason && paths::lies_within(resolved, paths::resolve_links_or_normal(settings.persist_dir))) {
    reason = "Kesto's store";
  }
  if (!reason) return std::nullopt;
  if (reason->starts_with("Kesto's")) {
    return Value{{"error", "path traversal denied: " + resolved.string() + " is " + *reason}};
  }
  return Value{{"error", "path traversal denied: root paths are not allowed"}};
}

// The write lock of the project a tool changes, held for the call. Calls of this server take
// turns (each is short); a maintenance command or an ingest of another process at work on the
// project makes the call a tool error naming that command, rather than a wait.
struct ToolWrite {
  std::unique_lock<std::mutex> turn;
  system::ProjectWriteLock lock;
};

ToolWrite writing(const Settings& scope, const std::string& project, const std::string& tool) {
  static std::mutex turns;
  std::unique_lock turn(turns);
  return ToolWrite{std::move(turn),
                   system::ProjectWriteLock::try_acquire(scope.persist_dir, project, "kesto-server " + tool)};
}

// For a tool whose child process takes the lock itself: refused, as `writing` refuses, while
// another writer holds it.
void refuse_while_written(const Settings& scope, const std::string& project) {
  system::ProjectWriteLock::refuse_if_held(scope.persist_dir, project);
}

Value link_devops(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "link_devops requires an admin credential."}};
  auto settings = state.settings();
  if (!settings) return not_initialized;
  const std::string project = args.text("project");
  if (auto refused = refuse_project(*settings, project, context.grant())) return *refused;
  const std::string location = args.text("location");
  if (auto refused = refuse_location(location)) return *refused;
  auto org = args.optional_text("org");
  if (!org) org = env_nonempty("KESTO_DEVOPS_ORG");
  auto board = args.optional_text("project_name");
  if (!board) board = env_nonempty("KESTO_DEVOPS_PROJECT");
  if (!board) board = project;  // the board usually carries the project's own name
  sources::SourceBinding binding;
  binding.project = project;
  binding.kind = "devops";
  binding.config =
      Value{{"org", org ? Value(*org) : Value(nullptr)}, {"project", *board}, {"root_id", args.integer("root_id")}};
  binding.interval = args.integer("interval");
  binding.location = location;
  sources::put_binding(settings->persist_dir, binding);
  const std::string pat_env = sources::get_connector("devops")->pat_env(project);
  return Value{{"linked", binding.key()},
               {"config", binding.config},
               {"interval", binding.interval},
               {"pat_env", pat_env},
               {"pat_present", env_nonempty(pat_env.c_str()).has_value()},
               {"next", "provision " + pat_env + ", then call sync_source('" + project + "','devops')"}};
}

Value link_source(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "link_source requires an admin credential."}};
  auto settings = state.settings();
  if (!settings) return not_initialized;
  const std::string project = args.text("project");
  const std::string kind = args.text("kind");
  if (!sources::get_connector(kind)) {
    return Value{{"error", "unknown source kind " + kind + "; known: " + text::join(sources::known_kinds(), ", ")}};
  }
  if (auto refused = refuse_project(*settings, project, context.grant())) return *refused;
  const std::string location = args.text("location");
  if (auto refused = refuse_location(location)) return *refused;
  if (kind == "code") {
    // The code connector reads the folder where it lies: the same guard as link_code.
    const Value& folder = args.map("config").contains("path") ? args.map("config")["path"] : Value(".");
    auto resolved = resolve_user_path(folder.is_string() ? folder.get<std::string>() : ".");
    if (!resolved) return Value{{"error", "invalid path " + repr(folder)}};
    if (auto refused = refuse_code_root(*resolved, *settings)) return *refused;
  }
  sources::SourceBinding binding;
  binding.project = project;
  binding.kind = kind;
  binding.config = args.map("config");
  binding.interval = args.integer("interval");
  binding.location = location;
  sources::put_binding(settings->persist_dir, binding);
  return Value{{"linked", binding.key()}, {"interval", binding.interval}};
}

Value link_code(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "link_code requires an admin credential."}};
  auto settings = state.settings();
  if (!settings) return not_initialized;
  const std::string project = args.text("project");
  if (auto refused = refuse_project(*settings, project, context.grant())) return *refused;
  auto resolved = resolve_user_path(args.text("path"));
  if (!resolved) return Value{{"error", "invalid path " + quote(args.text("path"))}};
  if (auto refused = refuse_code_root(*resolved, *settings)) return *refused;
  sources::SourceBinding binding;
  binding.project = project;
  binding.kind = "code";
  binding.config = Value{{"path", resolved->string()}};
  binding.interval = args.integer("interval");
  binding.location = "local";
  sources::put_binding(settings->persist_dir, binding);
  return Value{{"linked", binding.key()},
               {"interval", binding.interval},
               {"location", "local"},
               {"next", "sync_source('" + project + "','code') for the first ingest"}};
}

Value list_sources(const ToolArguments&, const CallContext& context, ServerState& state) {
  auto settings = state.settings();
  if (!settings) return not_initialized;
  // A grant sees the bindings of the projects it reaches, none of the others.
  const std::optional<auth::Effective> grant = context.grant();
  Value list = Value::array();
  for (const sources::SourceBinding& binding : sources::load_bindings(settings->persist_dir)) {
    if (grant && !grant->allows_project(binding.project)) continue;
    const sources::SourceConnector* connector = sources::get_connector(binding.kind);
    const std::string pat_env = connector ? connector->pat_env(binding.project) : "";
    list.push_back(Value{{"project", binding.project},
                         {"kind", binding.kind},
                         {"interval", binding.interval},
                         {"enabled", binding.enabled},
                         {"location", binding.location},
                         {"last_run", binding.last_run ? Value(*binding.last_run) : Value(nullptr)},
                         {"pat_env", pat_env.empty() ? Value(nullptr) : Value(pat_env)},
                         {"pat_present", !pat_env.empty() && env_nonempty(pat_env.c_str()).has_value()}});
  }
  Value kinds = Value::array();
  for (const std::string& kind : sources::known_kinds()) kinds.push_back(kind);
  return Value{{"sources", std::move(list)}, {"known_kinds", std::move(kinds)}};
}

Value unlink_source(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "unlink_source requires an admin credential."}};
  auto settings = state.settings();
  if (!settings) return not_initialized;
  const std::string project = args.text("project");
  const std::string kind = args.text("kind");
  if (auto refused = refuse_project(*settings, project, context.grant())) return *refused;
  if (!sources::remove_binding(settings->persist_dir, project, kind)) return Value{{"error", "no such binding"}};
  return Value{{"unlinked", project + "::" + kind}};
}

Value sync_source(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "sync_source requires an admin credential."}};
  auto settings = state.settings();
  if (!settings) return not_initialized;
  const std::string project = args.text("project");
  const std::string kind = args.text("kind");
  if (auto refused = refuse_project(*settings, project, context.grant())) return *refused;
  auto binding = sources::get_binding(settings->persist_dir, project, kind);
  if (!binding) return Value{{"error", "no binding " + project + "::" + kind + "; link it first"}};
  if (const sources::SourceConnector* connector = sources::get_connector(kind)) {
    const std::string pat_env = connector->pat_env(project);
    if (!pat_env.empty() && !env_nonempty(pat_env.c_str())) {
      return Value{{"error", "credential env " + pat_env + " not set \u2014 provision it first"}, {"pat_env", pat_env}};
    }
  }
  refuse_while_written(*settings, project);
  const int code = sources::sync_binding(*binding, settings->persist_dir, settings->environment,
                                         sources::DEFAULT_SYNC_TIMEOUT, std::nullopt, state.child_environment());
  return Value{{"synced", binding->key()}, {"ok", code == 0}, {"exit_code", code}};
}

std::string writeback_axes_text() {
  std::vector<std::string> names(sources::writeback::WRITEBACK_AXES.begin(), sources::writeback::WRITEBACK_AXES.end());
  std::string text = repr_list(names);
  return "(" + text.substr(1, text.size() - 2) + ")";
}

// The pipeline of a named axis, bugs also under its write-back name "bug_memory"; a name of no
// axis reads the specs.
RagPipeline& pipeline_of(const system::KestoSystem& system, const std::string& axis) {
  const Axis chosen = sources::writeback::writeback_target(axis).value_or(parse_axis(axis).value_or(Axis::specs));
  const auto& pipeline = system::axis_pipeline(system, chosen);
  if (!pipeline) throw RuntimeError("the " + axis + " pipeline is not assembled");
  return *pipeline;
}

Value propose_memory(const ToolArguments& args, const CallContext& context, ServerState&) {
  const std::string doc_id = args.text("doc_id");
  if (!context.admin()) {
    return Value{{"error", "propose_memory requires an admin credential (kesto.admin)."}, {"doc_id", doc_id}};
  }
  auto scope = context.scope();
  const Settings& settings = *scope.settings;
  if (settings.write_back == "off")
    return Value{{"error", "Write-back is disabled (KESTO_WRITE_BACK=off)."}, {"doc_id", doc_id}};
  const std::string axis = args.text("axis");
  if (std::find(sources::writeback::WRITEBACK_AXES.begin(), sources::writeback::WRITEBACK_AXES.end(), axis) ==
      sources::writeback::WRITEBACK_AXES.end()) {
    return Value{{"error", "axis must be one of " + writeback_axes_text()}, {"axis", axis}};
  }
  const std::string title = args.text("title");
  const std::string body = args.text("body");
  const Value metadata = args.map("metadata");
  Value record;
  try {
    record = sources::writeback::build_record(doc_id, title, body, std::string("agent"), metadata);
  } catch (const ValueError& refused) {
    return Value{{"error", refused.what()}, {"doc_id", doc_id}};
  }
  if (settings.write_back == "direct") {
    Metadata meta = metadata.is_object() ? metadata : Value::object();
    meta["title"] = title;
    meta["provenance_source"] = "agent";
    meta["provenance_recorded_at"] = record["provenance"].value("recorded_at", utc_timestamp());
    const LoadedScope writable = context.registered_scope();
    const auto held = writing(*writable.settings, writable.settings->project, "propose_memory");
    pipeline_of(*writable.system, axis).ingest(documents_from({Document(doc_id, body, meta)}));
    return Value{{"status", "ingested"}, {"axis", axis}, {"doc_id", doc_id}};
  }
  // Promoted later into the project and environment it was proposed for, whatever the
  // operator's own settings name then.
  sources::writeback::record_staged_scope(record, {settings.project, settings.environment});
  const fs::path pending = sources::writeback::write_pending(settings.persist_dir, axis, record);
  return Value{{"status", "staged"},
               {"axis", axis},
               {"doc_id", doc_id},
               {"pending_path", pending.string()},
               {"note", "Pending human review; not yet searchable. Promote with `kesto-admin promote-memory`."}};
}

bool is_axis(const std::string& axis) {
  return parse_axis(axis).has_value();
}

// The snapshot layer names its blobs after the process's own project and environment. A session
// working on another scope has its zones under that scope's own default prefix; an explicit
// KESTO_SNAPSHOT_PREFIX would file them as the server's own project, so such a scope has none
// (no value). Whole mode archives the one store directory whatever the scope.
bool own_scope(ServerState& state, const Settings& scope) {
  auto own = state.settings();
  return own && own->project == scope.project && own->environment == scope.environment;
}

std::optional<snapshots::SnapshotConfig> scope_snapshot_config(const ServerState& state, const Settings& scope) {
  snapshots::SnapshotConfig config = snapshots::SnapshotConfig::from_env(state.settings_overrides());
  if (config.enabled && config.mode != "whole") {
    if (env_trimmed("KESTO_SNAPSHOT_PREFIX")) return std::nullopt;
    config.prefix = scope.project + "/" + scope.environment;
  }
  return config;
}

snapshots::SnapshotSeam scope_seam(const Settings& scope) {
  snapshots::SnapshotSeam seam;
  seam.settings = [scope] { return scope; };
  return seam;
}

// The server's own scope: the configuration and settings as the snapshot layer reads them, with
// the server's runtime overrides.
snapshots::SnapshotSeam own_seam(const ServerState& state) {
  snapshots::SnapshotSeam seam;
  seam.overrides = state.settings_overrides();
  return seam;
}

// A snapshot backup of the zones of the call's project and environment.
bool backup_scope(ServerState& state, const Settings& scope, const std::vector<std::string>& zones) {
  if (own_scope(state, scope)) return snapshots::backup(zones, std::nullopt, own_seam(state));
  auto config = scope_snapshot_config(state, scope);
  if (!config) {
    get_logger("kesto.mcp_server")
        .warning("snapshot of %s/%s skipped: KESTO_SNAPSHOT_PREFIX holds the zones of the server's own project",
                 scope.project, scope.environment);
    return false;
  }
  return snapshots::backup(zones, *config, scope_seam(scope));
}

// The rollback of one zone of the call's project and environment; throws as the snapshot
// layer's rollback.
bool rollback_scope(ServerState& state, const Settings& scope, const std::string& zone) {
  if (own_scope(state, scope)) return snapshots::rollback(zone, std::nullopt, own_seam(state));
  auto config = scope_snapshot_config(state, scope);
  if (!config) {
    throw RuntimeError("zone " + quote(zone) + " of " + scope.project + "/" + scope.environment +
                       " has no snapshots of its own: KESTO_SNAPSHOT_PREFIX holds the server's own project");
  }
  return snapshots::rollback(zone, *config, scope_seam(scope));
}

Value flush_axis(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "flush_axis requires an admin credential (kesto.admin)."}};
  const std::string axis = args.text("axis");
  if (!is_axis(axis)) return Value{{"error", "unknown axis " + axis + "; use specs|bugs|devops|code"}};
  auto scope = context.scope();
  SupportsZoneSnapshot* zone = pipeline_of(*scope.system, axis).zone_snapshot();
  if (!zone) throw NotImplementedError("the " + axis + " store cannot be cleared");
  const auto held = writing(*scope.settings, scope.settings->project, "flush_axis");
  zone->clear_zone();
  const bool snapshot = backup_scope(state, *scope.settings, {axis});
  return Value{{"flushed", axis},
               {"snapshot", snapshot},
               {"project", scope.settings->project},
               {"environment", scope.settings->environment}};
}

Value ingest_document(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "ingest_document requires write access (admin scope)."}};
  const std::string axis = args.text("axis");
  if (!is_axis(axis)) return Value{{"error", "unknown axis " + quote(axis) + "; use specs|bugs|devops|code"}};
  const std::string body = args.text("text");
  if (text::is_blank(body)) return Value{{"error", "empty text \u2014 nothing to ingest"}};
  auto doc_id = args.optional_text("doc_id");
  if (doc_id && !doc_id->empty() && !valid_document_id(*doc_id)) {
    return Value{{"error", "invalid doc_id " + quote(*doc_id) + ": must match [A-Za-z0-9._/'-]{1,256}"}};
  }
  auto scope = context.scope();
  const std::int64_t cap = scope.settings->ingest_document_max_chars;
  const std::size_t chars = text::length(body);
  if (cap != 0 && static_cast<std::int64_t>(chars) > cap) {
    const bool path_axis =
        std::find(ingest_path_axes.begin(), ingest_path_axes.end(), *parse_axis(axis)) != ingest_path_axes.end();
    const std::string route =
        path_axis ? "Use ingest_path(path=<local folder>) instead (server-side, no content passes through the model), "
                    "or `kesto-ingest <axis> --path <folder>` / kesto-convert."
                  : "Use `kesto-ingest`, link_code/sync_source or the scheduled publish script for this axis.";
    return Value{
        {"error", "text is " + std::to_string(chars) + " chars, over the " + std::to_string(cap) +
                      "-char limit for ingest_document: streaming a large document through the model is slow "
                      "and expensive. " +
                      route + " A server operator can raise KESTO_INGEST_DOCUMENT_MAX_CHARS (0 disables the cap)."},
        {"chars", chars},
        {"limit", cap}};
  }
  scope = context.registered_scope();
  const std::string did = doc_id && !doc_id->empty() ? *doc_id : "doc-" + digest::sha256_hex(body).substr(0, 12);
  Metadata meta = args.map("metadata");
  if (!meta.is_object()) meta = Value::object();
  auto title = args.optional_text("title");
  if (title && !title->empty() && !meta.contains("title")) meta["title"] = *title;
  if (!meta.contains("source")) meta["source"] = "mcp:ingest_document";
  const auto held = writing(*scope.settings, scope.settings->project, "ingest_document");
  pipeline_of(*scope.system, axis).ingest_replacing(documents_from({Document(did, body, meta)}));
  const bool snapshot = backup_scope(state, *scope.settings, {});
  return Value{{"ingested", did}, {"axis", axis}, {"active_project", scope.settings->project}, {"snapshot", snapshot}};
}

Value rollback_zone(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "rollback_zone requires an admin credential (kesto.admin)."}};
  const std::string zone = args.text("zone");
  if (!is_axis(zone)) return Value{{"error", "rollback_zone supports specs|bugs|devops|code live; got " + zone}};
  auto scope = context.scope();
  const auto held = writing(*scope.settings, scope.settings->project, "rollback_zone");
  try {
    return Value{{"rolled_back", rollback_scope(state, *scope.settings, zone)}, {"zone", zone}};
  } catch (const std::exception& e) {
    return Value{{"error", e.what()}, {"zone", zone}};
  }
}

Value ingest_path(const ToolArguments& args, const CallContext& context, ServerState& state) {
  if (!context.admin()) return Value{{"error", "ingest_path requires write access (admin scope)."}};
  if (context.grant() || !state.local_transport()) {
    return Value{{"error",
                  "ingest_path is available on local servers only (stdio or loopback HTTP); run `kesto-ingest` on the "
                  "machine that holds the files."}};
  }
  const std::string axis = args.text("axis");
  const std::optional<Axis> chosen = parse_axis(axis);
  if (!chosen || std::find(ingest_path_axes.begin(), ingest_path_axes.end(), *chosen) == ingest_path_axes.end()) {
    return Value{{"error", "unknown axis " + quote(axis) + "; use specs|bugs"}};
  }
  auto scope = context.scope();
  const Settings& settings = *scope.settings;
  const std::string raw_path = args.text("path");
  auto target = resolve_user_path(raw_path);
  if (!target) return Value{{"error", "invalid path " + quote(raw_path)}};
  std::error_code ignored;
  if (!fs::is_directory(*target, ignored)) return Value{{"error", "not a directory: " + target->string()}};
  const auto roots = ingest_path_roots(settings, *chosen);
  if (!is_within(*target, roots)) {
    Value allowed = Value::array();
    for (const fs::path& root : roots) allowed.push_back(root.string());
    return Value{{"error", target->string() + " is outside the folders ingest_path may read."},
                 {"allowed_roots", std::move(allowed)},
                 {"hint", "Move/convert the files into one of them, or add the folder to KESTO_INGEST_PATH_ROOTS."}};
  }
  // The child would register the project itself; registering here first makes this server
  // serve the project under its registered id as soon as the child has written.
  context.registered_scope();
  refuse_while_written(settings, settings.project);
  auto program = process::sibling_executable("kesto-ingest");
  std::vector<std::string> cmd{program ? program->string() : std::string("kesto-ingest"),
                               axis,
                               "--path",
                               target->string(),
                               "--project",
                               settings.project,
                               "--env",
                               settings.environment,
                               "--persist-dir",
                               settings.persist_dir};
  if (args.boolean("full")) cmd.emplace_back("--full");
  process::RunOptions options;
  options.timeout = std::chrono::seconds(ingest_path_timeout_seconds);
  options.env = state.child_environment();
  process::RunResult result;
  try {
    result = process::run(cmd, options);
  } catch (const process::TimeoutExpired&) {
    return Value{{"error", "ingest timed out after " + std::to_string(ingest_path_timeout_seconds) + "s"},
                 {"path", target->string()}};
  }
  return Value{{"ok", result.exit_code == 0},
               {"exit_code", result.exit_code},
               {"axis", axis},
               {"path", target->string()},
               {"active_project", settings.project},
               {"log_tail", log_tail(result.out, result.err)}};
}

}  // namespace

using namespace params;

ToolDeclaration link_devops_tool() {
  return {"link_devops",
          "Admin: link an Azure DevOps board to `project` as data. `root_id` is the Feature or Epic whose "
          "descendant backlog items and bugs feed the devops axis. The personal access token is not stored: "
          "provision it as the environment variable `AZURE_DEVOPS_PAT_<PROJECT>`. `sync_source` does the "
          "first sync, then the scheduler refreshes every `interval` seconds; `location` is \"cloud\" (in the "
          "container) or \"local\".",
          {text("project"), integer("root_id"), text_or_null("org"), text_or_null("project_name"),
           integer_default("interval", 3600), text_default("location", "cloud")},
          link_devops};
}

ToolDeclaration link_source_tool() {
  return {"link_source",
          "Admin: the generic form of `link_devops` for any connector `kind`; `config` is specific to the "
          "kind. Prefer the kind's own link tool where one exists.",
          {text("project"), text("kind"), map("config"), integer_default("interval", 3600),
           text_default("location", "cloud")},
          link_source};
}

ToolDeclaration link_code_tool() {
  return {"link_code",
          "Admin: link a local source-code folder to `project` for the code axis, scheduled by the local "
          "scheduler. No credential: the files are read from `path`. `sync_source` with kind \"code\" does the "
          "first ingest, then the local scheduler refreshes every `interval` seconds while the editor holds "
          "the server. Meant for a local instance with snapshots off, so that proprietary code stays local.",
          {text("project"), text("path"), integer_default("interval", 3600)},
          link_code};
}

ToolDeclaration list_sources_tool() {
  return {"list_sources",
          "List all source bindings (project to external source) with their schedule and whether each "
          "credential variable is set. No secret is shown.",
          {},
          list_sources};
}

ToolDeclaration unlink_source_tool() {
  return {"unlink_source",
          "Admin: remove a source binding (does not delete already-ingested data).",
          {text("project"), text("kind")},
          unlink_source};
}

ToolDeclaration sync_source_tool() {
  return {"sync_source",
          "Admin: run the ingest of one binding now, independent of its schedule. Needs the connector's "
          "credential variable to be set.",
          {text("project"), text("kind")},
          sync_source};
}

ToolDeclaration propose_memory_tool() {
  return {"propose_memory",
          "Contribute a memory item (a lesson just learned, a resolved bug, a decision, a post-mortem note) for "
          "later sessions. Needs an admin credential (`kesto.admin`). By `KESTO_WRITE_BACK`: \"staged\" (the "
          "default) files it in a provenance-stamped pending area for human review until `kesto-admin "
          "promote-memory` promotes it, \"direct\" ingests it at once, \"off\" refuses. `axis` is \"specs\", "
          "\"bug_memory\" or \"devops\"; `metadata` is merged with the provenance.",
          {text("axis"), text("doc_id"), text("title"), text("body"), map_or_null("metadata")},
          propose_memory};
}

ToolDeclaration flush_axis_tool() {
  return {"flush_axis",
          "Admin: clear one memory zone (`axis`: specs, bugs, devops or code) of this server's project and "
          "environment; the other zones stay intact. The cleared state is durably snapshotted when "
          "persistence is enabled. Needs the `kesto.admin` scope. Graph and meta zones are not flushable live "
          "(the `kesto-admin` command line does those).",
          {text("axis")},
          flush_axis};
}

ToolDeclaration rollback_zone_tool() {
  return {"rollback_zone",
          "Admin: roll one vector zone (specs, bugs, devops or code) back to its previous snapshot version, "
          "independently of the others. Needs `kesto.admin` and persistence enabled. Graph and meta rollback "
          "are left to the command line (they need a restart).",
          {text("zone")},
          rollback_zone};
}

ToolDeclaration ingest_document_tool() {
  return {"ingest_document",
          "Admin or write access: ingest a document now into the active project's memory, for knowledge the "
          "agent has just produced. Pass the content in `text` (the server cannot read the caller's files). "
          "It is chunked, embedded, stored in `axis` (specs, bugs, devops or code) and durably snapshotted. "
          "Choose the project first with `use_project`.",
          {text("text"), text_default("axis", "specs"), text_or_null("doc_id"), text_or_null("title"),
           map_or_null("metadata")},
          ingest_document};
}

ToolDeclaration ingest_path_tool() {
  return {"ingest_path",
          "Admin or write access: ingest a local folder into the active project on the server side, through "
          "the same incremental `kesto-ingest` run with `--path` as the command line, so that no document "
          "text passes through the calling model. Returns the exit code and the tail of the log, never file "
          "contents. `path` must be a folder under the project's staging folder for the axis, the configured "
          "source folder or a root listed in `KESTO_INGEST_PATH_ROOTS`. Local servers only. `full` true "
          "forces a full re-ingest.",
          {text("path"), text_default("axis", "specs"), flag("full", false)},
          ingest_path,
          /*long_running=*/true};
}

}  // namespace kesto::server
