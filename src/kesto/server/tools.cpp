#include "kesto/server/tools.hpp"

#include <map>
#include <memory>

#include "kesto/auth/context.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/server/identity.hpp"
#include "kesto/server/tool_bodies.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::server {

namespace {

using mcp::Param;

Param text(const char* name) {
  return Param::text(name);
}
Param text_or_null(const char* name) {
  return Param::text(name).nullable().defaults(nullptr);
}
Param text_default(const char* name, const char* value) {
  return Param::text(name).defaults(value);
}
Param integer(const char* name) {
  return Param::integer(name);
}
Param integer_or_null(const char* name) {
  return Param::integer(name).nullable().defaults(nullptr);
}
Param integer_default(const char* name, std::int64_t value) {
  return Param::integer(name).defaults(value);
}
Param flag(const char* name, bool value) {
  return Param::boolean(name).defaults(value);
}
Param map(const char* name) {
  return Param::map(name);
}
Param map_or_null(const char* name) {
  return Param::map(name).nullable().defaults(nullptr);
}

std::vector<ToolDeclaration> build_declarations() {
  std::vector<ToolDeclaration> d;
  d.push_back({"query_specs",
               "Semantic search across the project specs (user stories, ADRs, epics). Use it when implementing a "
               "feature to find acceptance criteria, related ADRs and cross-references. `k` is the number of hits "
               "(default: the server's top_k). `lifecycle` restricts the hits to one of \"proposed\", "
               "\"in-progress\", \"implemented\", \"superseded\", \"as-is\". `expand_graph` attaches each hit's "
               "one-hop graph neighbourhood as a compact `related` list (ids and types); off by default.",
               {text("question"), integer_or_null("k"), text_or_null("lifecycle"), flag("expand_graph", false)}});
  d.push_back({"kesto_docs",
               "Answer \"how do I use kesto?\" from the built-in user guide (the reserved `kesto-help` corpus): "
               "installation options, ingesting sources, the /kesto-* skills, governance and troubleshooting. Works "
               "whatever the active project and needs no `use_project`. When it finds nothing, an admin seeds the "
               "guide with `kesto-admin seed-help`.",
               {text("question"), integer_default("k", 5)}});
  d.push_back({"get_spec",
               "Retrieve a spec by its identifier (such as \"US-102\" or \"ADR-002\"). Exact look-up by id first, "
               "returning the whole spec reassembled from all its chunks; when the id is not found, a semantic "
               "search whose result has `match` set to \"semantic_fallback\", so the caller knows it is a "
               "best-effort match.",
               {text("spec_id")}});
  d.push_back({"query_code",
               "Semantic search across the project source code. Finds where or how something is implemented; "
               "chunks follow class and function boundaries and each hit carries `path` and `language` metadata "
               "for citation. `language` restricts the hits to one of \"csharp\", \"typescript\", \"javascript\", "
               "\"python\", \"java\", \"cobol\".",
               {text("question"), integer_or_null("k"), text_or_null("language")}});
  d.push_back({"get_code",
               "Retrieve a source file by its repo-relative path. Exact look-up first (the whole file reassembled "
               "from its chunks), else a semantic search flagged \"semantic_fallback\".",
               {text("path")}});
  d.push_back({"answer",
               "Synthesize a cited answer to `question` from the active project's memory. Retrieves the top-k "
               "chunks of `axis` (specs, bugs, devops or code) and has a language model answer from those sources "
               "only, citing them inline by number, with a `sources` list mapping each number to its `doc_id`. "
               "Costs model tokens and needs a language-model provider (`KESTO_GHMODELS_TOKEN`, or "
               "`KESTO_LLM_PROVIDER=azure` with the Azure OpenAI settings); the model is `KESTO_ANSWER_MODEL` "
               "(default gpt-5-mini).",
               {text("question"), text_default("axis", "specs"), integer_or_null("k")}});
  d.push_back({"query_bugs",
               "Semantic search across the resolved bug history. `symptom` describes the issue, an error message "
               "or an area of concern. `expand_graph` attaches each hit's one-hop graph neighbourhood as a compact "
               "`related` list, as for `query_specs`.",
               {text("symptom"), integer_or_null("k"), flag("expand_graph", false)}});
  d.push_back({"get_bug",
               "Retrieve a bug by its identifier (such as \"BUG-503\"). Exact look-up first (the full record), else "
               "a semantic search flagged \"semantic_fallback\".",
               {text("bug_id")}});
  d.push_back({"query_devops",
               "Semantic search across DevOps work items mirrored from Azure DevOps. Covers Features, Product "
               "Backlog Items and open Bugs (resolved bugs live in the `bug_memory` axis). `state` filters by the "
               "verbatim DevOps state, custom process-template values included, passed as they are; "
               "`work_item_type` filters by type (such as \"feature\", \"product-backlog-item\", \"bug\"); "
               "`expand_graph` as for `query_specs`.",
               {text("question"), integer_or_null("k"), text_or_null("state"), text_or_null("work_item_type"),
                flag("expand_graph", false)}});
  d.push_back({"list_devops",
               "Flat, non-semantic listing of DevOps work items by metadata filter. Embeds no question: pulls work "
               "items by exact metadata match, for backlog snapshots, the children of a Feature (`parent_id`) or "
               "all open Bugs. States are verbatim DevOps values. One entry per work item (deduplicated by "
               "`doc_id`) with the compact metadata an agent needs to decide where to look next.",
               {text_or_null("state"), text_or_null("work_item_type"), text_or_null("parent_id"),
                integer_default("limit", 50)}});
  d.push_back({"recent_devops",
               "List DevOps work items changed in the last `hours` hours. For stand-ups, or to scope a drift check "
               "to recent activity. The date filter runs in the server on the ISO-8601 `changed_date` metadata, "
               "compared as text; one entry per work item, newest `changed_date` first.",
               {integer_default("hours", 24), integer_default("limit", 50)}});
  d.push_back({"get_devops_item",
               "Retrieve a DevOps work item by its identifier. Exact look-up first (the full record), else a "
               "semantic search flagged \"semantic_fallback\".",
               {text("work_item_id")}});
  d.push_back(
      {"graph_neighbors",
       "Return nodes reachable from `node_id` within `depth` hops. Deterministic and complete within the "
       "depth, unlike semantic search. `node_id` is a stable node id (a work item, bug, spec or \"FILE-\" "
       "id); `edge_type` (such as \"parent_of\", \"fixes\", \"touches\") is applied only at the first hop "
       "when `depth` is above 1; `direction` is \"out\", \"in\" or \"both\"; `depth` is 1 to 5.",
       {text("node_id"), text_or_null("edge_type"), text_default("direction", "both"), integer_default("depth", 1)}});
  d.push_back({"graph_path",
               "Shortest path between two entities, expressed as an ordered list of edges. The edges in order when "
               "a path exists within `max_depth`, otherwise found false; the same id for both ends gives an empty "
               "edge list with found true.",
               {text("from_id"), text("to_id"), integer_default("max_depth", 3)}});
  d.push_back({"graph_subgraph",
               "Return the connected sub-region around `node_id` up to `depth` hops. The seed itself, every node "
               "reachable within `depth` and every edge lying entirely inside that node set: a one-shot view of a "
               "feature's neighbourhood (its backlog items, the bugs that touch them, the files involved).",
               {text("node_id"), integer_default("depth", 2)}});
  d.push_back({"get_graph_node",
               "Fetch a single graph node by id + its 1-hop neighborhood. The node's attributes and its immediate "
               "neighbours grouped by edge type, without chaining calls.",
               {text("node_id")}});
  d.push_back({"graph_stats",
               "Top-level summary of the graph: counts + non-canonical drift signal. A health check, or a first "
               "look at which types exist; `non_canonical_types` and `non_canonical_edges` list the types outside "
               "the canonical vocabulary (such as ones the agentic extractor invented), an input to a "
               "`kesto-admin rebuild-graph` decision.",
               {}});
  d.push_back({"audit_spec",
               "Run drift checks against a single spec. The cheap deterministic checks (status, coverage, "
               "template) by default; `deep` true adds the slower language-model behaviour check. `model` "
               "overrides the deep audit's model with a short name (\"gpt-5\", \"gpt-5-mini\", "
               "\"claude-opus-4-6\"), a family alias (\"gpt\", \"claude\", \"opus\", \"sonnet\"), a full id "
               "(\"openai/gpt-5\") or \"copilot\" for the command-line runner; without it `KESTO_GHMODELS_MODEL`.",
               {text("spec_id"), flag("deep", false), text_or_null("model")}});
  d.push_back({"audit_spec_behavior",
               "Run only the LLM-powered behavior drift check (deep audit). For when the cheap checks passed but the "
               "code's behaviour may have drifted from the spec; `model` as for `audit_spec`.",
               {text("spec_id"), text_or_null("model")}});
  d.push_back({"audit_implemented_specs",
               "Run cheap drift checks across every `lifecycle=implemented` spec. A summary plus per-spec reports, "
               "for periodic sweeps during refactoring or review.",
               {}});
  d.push_back({"list_runtime_config",
               "Show current Kesto settings, categorized by mutability. Four buckets: `editable_now` (safe to "
               "change from chat, effective from the next tool call), `editable_with_restart` (structural: written "
               "only with `confirm_structural` true, effective after a restart), `readonly` (scope or "
               "security-sensitive, refused by `set_runtime_config`), `hidden` (token-shaped: names listed only "
               "when the variable is set, values never returned).",
               {}});
  d.push_back({"set_runtime_config",
               "Update a Kesto configuration value in both the live process and `.env`. `key` is the full variable "
               "name (such as `KESTO_GHMODELS_MODEL`). Editable-now keys apply at once (process environment, "
               "`.env` rewritten with an audit comment, settings reloaded); editable-with-restart keys need "
               "`confirm_structural` true and reach the running system only after a restart; read-only, hidden and "
               "unknown keys are refused.",
               {text("key"), text("value"), flag("confirm_structural", false)}});
  d.push_back({"propose_memory",
               "Contribute a memory item (a lesson just learned, a resolved bug, a decision, a post-mortem note) for "
               "later sessions. Needs an admin credential (`kesto.admin`). By `KESTO_WRITE_BACK`: \"staged\" (the "
               "default) files it in a provenance-stamped pending area for human review until `kesto-admin "
               "promote-memory` promotes it, \"direct\" ingests it at once, \"off\" refuses. `axis` is \"specs\", "
               "\"bug_memory\" or \"devops\"; `metadata` is merged with the provenance.",
               {text("axis"), text("doc_id"), text("title"), text("body"), map_or_null("metadata")}});
  d.push_back({"kesto_info",
               "Welcome + active configuration for the Kesto memory server. A short product description plus the "
               "runtime bindings (project, environment, collections, sources), so an agent can orient itself on "
               "first contact and check that it talks to the corpus it means to use.",
               {}});
  d.push_back({"flush_axis",
               "Admin: clear one memory zone (`axis`: specs, bugs, devops or code) of this server's project and "
               "environment; the other zones stay intact. The cleared state is durably snapshotted when "
               "persistence is enabled. Needs the `kesto.admin` scope. Graph and meta zones are not flushable live "
               "(the `kesto-admin` command line does those).",
               {text("axis")}});
  d.push_back({"rollback_zone",
               "Admin: roll one vector zone (specs, bugs, devops or code) back to its previous snapshot version, "
               "independently of the others. Needs `kesto.admin` and persistence enabled. Graph and meta rollback "
               "are left to the command line (they need a restart).",
               {text("zone")}});
  d.push_back({"list_projects",
               "Discovery: the projects this credential can access, each with its level (\"write\" for admin, "
               "\"read\"), plus the current session's active project.",
               {}});
  d.push_back({"use_project",
               "Set the current project of this session. The following memory tools operate on it and echo "
               "`active_project` in their results. Validated against the caller's grant, with an access-denied "
               "error when not allowed.",
               {text("project")}});
  d.push_back({"use_environment",
               "Set the active environment for this session. The following memory tools (queries, graph and audit "
               "tools) operate on the chosen (project, environment) corpus, to compare stages such as dev and prd. "
               "Standard environments: dev, col, pre, prd; custom slugs accepted. Session-scoped and reset by a "
               "restart (`kesto-server --env` changes the start-up default).",
               {text("environment")}});
  d.push_back({"default_project",
               "Read, or with `project` persistently write, the workspace default project (`KESTO_PROJECT` in "
               "`.env` and in the process environment). Writing needs an admin credential. Distinct from "
               "`use_project`, which is session-scoped and reset by a restart.",
               {text_or_null("project")}});
  d.push_back({"link_devops",
               "Admin: link an Azure DevOps board to `project` as data. `root_id` is the Feature or Epic whose "
               "descendant backlog items and bugs feed the devops axis. The personal access token is not stored: "
               "provision it as the environment variable `AZURE_DEVOPS_PAT_<PROJECT>`. `sync_source` does the "
               "first sync, then the scheduler refreshes every `interval` seconds; `location` is \"cloud\" (in the "
               "container) or \"local\".",
               {text("project"), integer("root_id"), text_or_null("org"), text_or_null("project_name"),
                integer_default("interval", 3600), text_default("location", "cloud")}});
  d.push_back({"link_source",
               "Admin: the generic form of `link_devops` for any connector `kind`; `config` is specific to the "
               "kind. Prefer the kind's own link tool where one exists.",
               {text("project"), text("kind"), map("config"), integer_default("interval", 3600),
                text_default("location", "cloud")}});
  d.push_back({"link_code",
               "Admin: link a local source-code folder to `project` for the code axis, scheduled by the local "
               "scheduler. No credential: the files are read from `path`. `sync_source` with kind \"code\" does the "
               "first ingest, then the local scheduler refreshes every `interval` seconds while the editor holds "
               "the server. Meant for a local instance with snapshots off, so that proprietary code stays local.",
               {text("project"), text("path"), integer_default("interval", 3600)}});
  d.push_back({"devops_add_comment",
               "Admin, gated write-back: add a comment to a work item. Nothing is written unless the server's "
               "`devops_write` mode is \"direct\" and `confirm` is true (otherwise a preview, and in mode "
               "\"staged\" also a pending record). The comment is stamped with the provenance marker "
               "\"[kesto:<source>]\", which also deduplicates re-runs; `source` names the origin. Never assigns an "
               "owner.",
               {text("work_item_id"), text("text"), text_default("source", "manual"), flag("confirm", false)}});
  d.push_back({"devops_update_state",
               "Admin, gated write-back: move a work item to `new_state` (the verbatim DevOps state). The same two "
               "gates as `devops_add_comment`; nothing happens when the item is already in that state.",
               {text("work_item_id"), text("new_state"), text_default("source", "manual"), flag("confirm", false)}});
  d.push_back({"devops_create_task",
               "Admin, gated write-back: create a child Task under a backlog item or bug. The same two gates as "
               "`devops_add_comment`; deduplicated when the parent already has a Task with this title. The task "
               "description carries the provenance marker. Never assigns an owner.",
               {text("parent_id"), text("title"), text_default("description", ""), text_default("source", "manual"),
                flag("confirm", false)}});
  d.push_back({"list_sources",
               "List all source bindings (project to external source) with their schedule and whether each "
               "credential variable is set. No secret is shown.",
               {}});
  d.push_back({"unlink_source",
               "Admin: remove a source binding (does not delete already-ingested data).",
               {text("project"), text("kind")}});
  d.push_back({"sync_source",
               "Admin: run the ingest of one binding now, independent of its schedule. Needs the connector's "
               "credential variable to be set.",
               {text("project"), text("kind")}});
  d.push_back({"ingest_document",
               "Admin or write access: ingest a document now into the active project's memory, for knowledge the "
               "agent has just produced. Pass the content in `text` (the server cannot read the caller's files). "
               "It is chunked, embedded, stored in `axis` (specs, bugs, devops or code) and durably snapshotted. "
               "Choose the project first with `use_project`.",
               {text("text"), text_default("axis", "specs"), text_or_null("doc_id"), text_or_null("title"),
                map_or_null("metadata")}});
  d.push_back({"ingest_path",
               "Admin or write access: ingest a local folder into the active project on the server side, through "
               "the same incremental `kesto-ingest` run with `--path` as the command line, so that no document "
               "text passes through the calling model. Returns the exit code and the tail of the log, never file "
               "contents. `path` must be a folder under the project's staging folder for the axis, the configured "
               "source folder or a root listed in `KESTO_INGEST_PATH_ROOTS`. Local servers only. `full` true "
               "forces a full re-ingest.",
               {text("path"), text_default("axis", "specs"), flag("full", false)},
               /*long_running*/ true});
  return d;
}

const ToolTable& bodies() {
  static const ToolTable table = [] {
    ToolTable built;
    add_read_tools(built);
    add_project_tools(built);
    add_source_tools(built);
    return built;
  }();
  return table;
}

// The caller's principal as an access-control middleware put it into the request context.
std::optional<auth::PrincipalSnapshot> bound_principal(const mcp::RequestContext& context) {
  if (auto shared = context.bound<std::shared_ptr<const auth::PrincipalSnapshot>>(); shared && *shared) return **shared;
  if (auto plain = context.bound<auth::PrincipalSnapshot>()) return *plain;
  return std::nullopt;
}

}  // namespace

const std::vector<ToolDeclaration>& tool_declarations() {
  static const std::vector<ToolDeclaration> declarations = build_declarations();
  return declarations;
}

std::string missing_body_message(const std::string& tool) {
  return "kesto-server tool '" + tool + "' is not available in this build yet.";
}

void register_tools(mcp::McpServer& server, ServerState& state) {
  for (const ToolDeclaration& declaration : tool_declarations()) {
    auto found = bodies().find(declaration.name);
    ToolBody body = found != bodies().end() ? found->second : ToolBody{};
    std::string name = declaration.name;
    mcp::ToolHandler handler = [body, name, &state](const mcp::ToolArguments& args,
                                                    const mcp::RequestContext& context) -> Value {
      if (!body) throw NotImplementedError(missing_body_message(name));
      auto principal = bound_principal(context);
      if (!principal) return body(args, context, state);
      auth::PrincipalBinding binding(*principal);
      return body(args, context, state);
    };
    server.tools().add(
        {declaration.name, declaration.description, declaration.params, std::move(handler), declaration.long_running});
  }
}

std::unique_ptr<mcp::McpServer> make_server(ServerState& state) {
  auto server = std::make_unique<mcp::McpServer>(
      mcp::ServerIdentity{std::string(server_name), std::string(server_version), instructions()});
  register_tools(*server, state);
  return server;
}

}  // namespace kesto::server
