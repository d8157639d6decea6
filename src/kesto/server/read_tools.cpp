// The tools that read a project's memory: search, exact look-up and listing on the four axes,
// the built-in guide, the orientation summary, cited answers and the graph queries.

#include <algorithm>
#include <ctime>
#include <limits>
#include <set>

#include "kesto/core/clock.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/lifecycle.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/axis_sources.hpp"
#include "kesto/llm/runner_factory.hpp"
#include "kesto/pipelines/answer.hpp"
#include "kesto/server/hits.hpp"
#include "kesto/server/identity.hpp"
#include "kesto/server/read_cap.hpp"
#include "kesto/server/session.hpp"
#include "kesto/server/tool_declarations.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::server {

namespace {

using mcp::ToolArguments;

// The pipeline of an axis.
RagPipeline& pipeline_of(const system::KestoSystem& system, Axis axis) {
  const auto& chosen = system::axis_pipeline(system, axis);
  if (!chosen) throw RuntimeError("the " + std::string(axis_name(axis)) + " pipeline is not assembled");
  return *chosen;
}

// The metadata-only listing of an axis; the pipeline's own refusal when it cannot list.
std::vector<Hit> listed_rows(RagPipeline& pipeline, const ListOptions& options) {
  auto* listing = offers<SupportsListing>(&pipeline);
  if (!listing) throw NotImplementedError("this pipeline offers no metadata-only listing");
  return listing->list(options);
}

// The most hits one query may ask for. The store fetches a multiple of k rows before its
// filters, so a larger k would only scan whole tables into an answer too big to use.
constexpr std::int64_t kMaxTopK = 1000;
// The longest look-back of recent_devops, a century: any cut-off stays a real calendar time.
constexpr std::int64_t kMaxRecentHours = 100 * 366 * 24;
// The most rows recent_devops reads, the most recently changed.
constexpr std::int64_t kRecentRows = 5000;

// The integer argument `name`, refused with a message naming it and the accepted range when it
// lies outside low..high.
std::int64_t bounded(const ToolArguments& args, const char* name, std::int64_t low, std::int64_t high) {
  const std::int64_t value = args.integer(name);
  if (value < low || value > high) {
    throw ValueError(std::string(name) + " must be between " + std::to_string(low) + " and " + std::to_string(high) +
                     ", got " + std::to_string(value));
  }
  return value;
}

// A depth for the graph store, which clamps it to its own bounds; saturating first keeps a
// value past the int range from wrapping into a small or negative one.
int graph_depth(std::int64_t depth) {
  return static_cast<int>(
      std::clamp<std::int64_t>(depth, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int top_k(const ToolArguments& args, const Settings& settings) {
  if (!args.is_null("k")) return static_cast<int>(bounded(args, "k", 1, kMaxTopK));
  return static_cast<int>(std::clamp<std::int64_t>(settings.top_k, 1, kMaxTopK));
}

Value scope_head(const char* axis, const LoadedScope& scope) {
  Value result = Value::object();
  result["axis"] = axis;
  result["project"] = scope.settings->project;
  result["environment"] = scope.settings->environment;
  return result;
}

// As scope_head for an answer read from `axis`'s collection, which also says so when a reindex
// of that collection was stopped before it refilled it: the answer may then miss documents.
Value scope_head(const char* label, Axis axis, const LoadedScope& scope) {
  Value result = scope_head(label, scope);
  const std::string collection = system::axis_collection(*scope.system, axis);
  if (ingestion::reindex_pending(scope.settings->persist_dir, collection)) {
    result["reindex_pending"] = "A reindex of " + collection + " was stopped before it refilled the collection, " +
                                "so this answer may miss documents; `kesto-ingest " + std::string(axis_name(axis)) +
                                "` or `kesto-admin reindex` finishes it.";
  }
  return result;
}

// Why the scope's project can find nothing while the store holds other projects, and how to
// pick one or fill this one: its project is not registered, or none of its collections in the
// scope's environment holds a row. None when the project holds documents or the store no
// other project.
std::optional<std::string> project_hint(const LoadedScope& scope) {
  const Settings& settings = *scope.settings;
  const std::vector<std::string> registered = registered_projects(settings);
  std::vector<std::string> others;
  for (const std::string& slug : registered) {
    if (slug != settings.project) others.push_back(slug);
  }
  if (others.empty()) return std::nullopt;
  std::string why;
  if (others.size() == registered.size()) {
    why = "Project " + quote(settings.project) + " is not registered in this store";
  } else {
    for (Axis axis : {Axis::specs, Axis::bugs, Axis::devops, Axis::code}) {
      const auto& pipeline = system::axis_pipeline(*scope.system, axis);
      auto* listing = pipeline ? offers<SupportsListing>(pipeline.get()) : nullptr;
      if (!listing) return std::nullopt;  // cannot tell: say nothing rather than something wrong
      try {
        if (!listing->list(ListOptions{std::nullopt, 1}).empty()) return std::nullopt;
      } catch (const std::exception&) {
        // A collection not created yet holds nothing.
      }
    }
    why = "Project " + quote(settings.project) + " holds no documents in environment " + quote(settings.environment);
  }
  return why + "; this store holds " + text::join(others, ", ") +
         ". Pick one: start the server with `--project <slug>` (or set KESTO_PROJECT), or switch this session with "
         "the `use_project` tool where the server allows it. To fill " +
         settings.project + ", run `kesto-ingest specs --path <folder> --project " + settings.project + " --env " +
         settings.environment + "`.";
}

// Adds the project hint to an answer that found nothing.
void hint_when_empty(Value& out, const LoadedScope& scope) {
  if (!out["hits"].empty()) return;
  if (auto hint = project_hint(scope)) out["hint"] = *hint;
}

Value null_or(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// An exact filter of the given metadata keys; none when no key has a value.
std::optional<MetadataFilter> exact_filter(
    const std::vector<std::pair<const char*, std::optional<std::string>>>& keys) {
  MetadataFilter where = Value::object();
  for (const auto& [key, value] : keys) {
    if (value) where[key] = *value;
  }
  if (where.empty()) return std::nullopt;
  return where;
}

Value query_specs(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  auto lifecycle_value = args.optional_text("lifecycle");
  std::optional<std::string> canonical;
  if (lifecycle_value) canonical = lifecycle::assert_canonical(*lifecycle_value);
  const std::string question = args.text("question");
  auto result =
      pipeline_of(*scope.system, Axis::specs)
          .query(question, SearchOptions{top_k(args, *scope.settings), exact_filter({{"lifecycle", canonical}})});
  GraphStore* graph = args.boolean("expand_graph") ? scope.system->graph.get() : nullptr;
  Value out = scope_head("specs", Axis::specs, scope);
  out["lifecycle_filter"] = null_or(canonical);
  out["question"] = question;
  out["hits"] = shape_hits(result.hits(), *scope.settings, Axis::specs, graph);
  hint_when_empty(out, scope);
  return out;
}

Value kesto_docs(const ToolArguments& args, const CallContext&, ServerState& state) {
  auto settings = state.settings();
  if (!settings) return Value{{"error", "server not initialized"}};
  const std::string question = args.text("question");
  const auto k = static_cast<int>(bounded(args, "k", 1, kMaxTopK));
  try {
    auto system = state.system_for(*settings, "kesto-help");
    auto result = pipeline_of(*system, Axis::specs).query(question, SearchOptions{k});
    Value out = Value::object();
    out["source"] = "kesto-help (built-in user guide)";
    out["question"] = question;
    out["hits"] = shape_hits(result.hits(), *settings, Axis::specs);
    // Nothing found is what an unseeded guide answers to every question: say how to seed it.
    if (result.hits().empty()) {
      out["hint"] = "No hits in the built-in user guide; when it has not been seeded yet, run `kesto-admin seed-help`.";
    }
    return out;
  } catch (const std::exception& failure) {
    return Value{
        {"error", std::string("kesto-help corpus unavailable (") + failure.what() + "); run `kesto-admin seed-help`."}};
  }
}

// The number in a work-item id given as "11" or "WI-11" (any case of the prefix, blanks
// around it), in its plain decimal form; none for any other text.
std::optional<std::string> work_item_digits(const std::string& given) {
  const std::string id = text::strip(given);
  const std::string digits = id.size() > 3 && text::upper(id.substr(0, 3)) == "WI-" ? id.substr(3) : id;
  const bool plain = !digits.empty() && digits.size() <= 18 && (digits == "0" || digits[0] != '0') &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!plain) return std::nullopt;
  return digits;
}

// The texts that name one work item: a board exports its ids as plain numbers ("11") or with
// the prefix of the graph's work items ("WI-11"), and a caller may give either. The form given
// comes first; any other text names only itself.
std::vector<std::string> work_item_id_forms(const std::string& given) {
  std::vector<std::string> forms{given};
  if (auto digits = work_item_digits(given)) {
    for (std::string form : {*digits, "WI-" + *digits}) {
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
  }
  return forms;
}

// The exact look-up of a document id on an axis (under any of `ids`, in order), else the axis
// query of the first.
Value get_document(const LoadedScope& scope, Axis axis, const char* axis_label, const std::vector<std::string>& ids,
                   int fallback_k) {
  const std::string& id = ids.front();
  RagPipeline& pipeline = pipeline_of(*scope.system, axis);
  Value out = scope_head(axis_label, axis, scope);
  // A pipeline without an exact fetch answers every id by the semantic fallback.
  for (const std::string& form : ids) {
    if (auto exact = pipeline.get(form)) {
      out["match"] = "exact";
      out["matched_id"] = text::strip(form);
      out["hits"] = shape_hits(cap_whole_document(exact->hits(), *scope.settings, out), *scope.settings, axis);
      return out;
    }
  }
  auto result = pipeline.query(id, SearchOptions{fallback_k});
  out["match"] = "semantic_fallback";
  out["matched_id"] = nullptr;
  out["hits"] = shape_hits(result.hits(), *scope.settings, axis);
  hint_when_empty(out, scope);
  return out;
}

Value get_spec(const ToolArguments& args, const CallContext& context, ServerState&) {
  return get_document(context.scope(), Axis::specs, "specs", {args.text("spec_id")}, 10);
}
Value get_code(const ToolArguments& args, const CallContext& context, ServerState&) {
  return get_document(context.scope(), Axis::code, "code", {args.text("path")}, 5);
}
Value get_bug(const ToolArguments& args, const CallContext& context, ServerState&) {
  return get_document(context.scope(), Axis::bugs, "bug_memory", {args.text("bug_id")}, 3);
}
Value get_devops_item(const ToolArguments& args, const CallContext& context, ServerState&) {
  return get_document(context.scope(), Axis::devops, "devops", work_item_id_forms(args.text("work_item_id")), 3);
}

Value query_code(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  auto language = args.optional_text("language");
  const std::string question = args.text("question");
  auto result =
      pipeline_of(*scope.system, Axis::code)
          .query(question, SearchOptions{top_k(args, *scope.settings), exact_filter({{"language", language}})});
  Value out = scope_head("code", Axis::code, scope);
  out["language_filter"] = null_or(language);
  out["question"] = question;
  out["hits"] = shape_hits(result.hits(), *scope.settings, Axis::code);
  hint_when_empty(out, scope);
  return out;
}

Value query_bugs(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  const std::string question = args.text("symptom");
  auto result = pipeline_of(*scope.system, Axis::bugs).query(question, SearchOptions{top_k(args, *scope.settings)});
  GraphStore* graph = args.boolean("expand_graph") ? scope.system->graph.get() : nullptr;
  Value out = scope_head("bug_memory", Axis::bugs, scope);
  out["question"] = question;
  out["hits"] = shape_hits(result.hits(), *scope.settings, Axis::bugs, graph);
  hint_when_empty(out, scope);
  return out;
}

Value query_devops(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  auto state_filter = args.optional_text("state");
  auto type_filter = args.optional_text("work_item_type");
  const std::string question = args.text("question");
  auto result =
      pipeline_of(*scope.system, Axis::devops)
          .query(question, SearchOptions{top_k(args, *scope.settings),
                                         exact_filter({{"state", state_filter}, {"work_item_type", type_filter}})});
  GraphStore* graph = args.boolean("expand_graph") ? scope.system->graph.get() : nullptr;
  Value out = scope_head("devops", Axis::devops, scope);
  out["state_filter"] = null_or(state_filter);
  out["work_item_type_filter"] = null_or(type_filter);
  out["question"] = question;
  out["hits"] = shape_hits(result.hits(), *scope.settings, Axis::devops, graph);
  hint_when_empty(out, scope);
  return out;
}

Value meta_or_null(const Metadata& metadata, const char* key) {
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find(key);
  return it == metadata.end() ? Value(nullptr) : *it;
}

// The compact summary of one work item row.
Value work_item_summary(const Hit& hit) {
  const Metadata& m = hit.metadata();
  Value item = Value::object();
  Value id = meta_or_null(m, "id");
  item["id"] = id.is_null() ? Value(hit.doc_id()) : id;
  for (const char* key : {"title", "work_item_type", "state", "parent_id", "parent_title", "assigned_to",
                          "changed_date", "area_path", "devops_url"}) {
    item[key] = meta_or_null(m, key);
  }
  return item;
}

// Board exports write numeric work-item ids as YAML numbers, which are stored as numbers, or
// with the "WI-" prefix, while a caller always names a parent as text: "11" and "WI-11" match
// a parent stored as 11, "11" or "WI-11".
Value parent_id_match(const std::string& parent) {
  const auto digits = work_item_digits(parent);
  if (!digits) return parent;
  Value any = Value::array();
  for (const std::string& form : work_item_id_forms(parent)) any.push_back(form);
  any.push_back(std::stoll(*digits));
  return Value{{"$in", std::move(any)}};
}

Value list_devops(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  const std::int64_t limit = std::clamp<std::int64_t>(args.integer("limit"), 1, 500);
  auto state_filter = args.optional_text("state");
  auto type_filter = args.optional_text("work_item_type");
  auto parent_filter = args.optional_text("parent_id");
  auto where = exact_filter({{"state", state_filter}, {"work_item_type", type_filter}, {"parent_id", parent_filter}});
  if (parent_filter) (*where)["parent_id"] = parent_id_match(*parent_filter);
  auto rows = listed_rows(pipeline_of(*scope.system, Axis::devops), ListOptions{where, limit * 5});
  Value items = Value::array();
  std::set<std::string> seen;
  for (const Hit& row : rows) {
    if (static_cast<std::int64_t>(items.size()) >= limit) break;
    if (!seen.insert(row.doc_id()).second) continue;
    items.push_back(work_item_summary(row));
  }
  Value out = scope_head("devops", Axis::devops, scope);
  out["filters"] = Value{{"state", null_or(state_filter)},
                         {"work_item_type", null_or(type_filter)},
                         {"parent_id", null_or(parent_filter)}};
  out["count"] = items.size();
  out["items"] = std::move(items);
  return out;
}

// The instant a row's work item last changed, or none when its change date names no time.
// Exports write the date in several text forms, so the text alone does not order them.
std::optional<double> changed_instant(const Hit& row) {
  Value date = meta_or_null(row.metadata(), "changed_date");
  if (!date.is_string()) return std::nullopt;
  return parse_instant(date.get_ref<const std::string&>());
}

Value recent_devops(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  const std::int64_t hours = bounded(args, "hours", 0, kMaxRecentHours);
  const std::int64_t limit = bounded(args, "limit", 0, std::numeric_limits<std::int64_t>::max());
  const auto cutoff = static_cast<std::time_t>(now_seconds()) - static_cast<std::time_t>(hours) * 3600;
  const std::string since = utc_timestamp(cutoff);
  // The cut comes after the choice by change date, so recent items are found among any number
  // of rows; one row more than the cut tells whether it applied.
  auto rows = listed_rows(
      pipeline_of(*scope.system, Axis::devops),
      ListOptions{std::nullopt, kRecentRows + 1, ChangedAfter{"changed_date", static_cast<double>(cutoff)}});
  const bool cut = static_cast<std::int64_t>(rows.size()) > kRecentRows;
  if (cut) rows.erase(rows.begin() + kRecentRows, rows.end());
  std::vector<std::pair<double, const Hit*>> changed;
  for (const Hit& row : rows) {
    auto instant = changed_instant(row);
    if (instant && *instant > static_cast<double>(cutoff)) changed.emplace_back(*instant, &row);
  }
  std::stable_sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Value items = Value::array();
  std::set<std::string> seen;
  for (const auto& [instant, row] : changed) {
    if (static_cast<std::int64_t>(items.size()) >= limit) break;
    if (!seen.insert(row->doc_id()).second) continue;
    items.push_back(work_item_summary(*row));
  }
  Value out = scope_head("devops", Axis::devops, scope);
  out["since"] = since;
  out["hours"] = hours;
  out["count"] = items.size();
  out["items"] = std::move(items);
  if (cut) {
    out["truncated"] = true;
    out["note"] = "more than " + std::to_string(kRecentRows) + " rows changed since " + since + "; only the " +
                  std::to_string(kRecentRows) + " most recently changed were listed (narrow `hours`)";
  }
  return out;
}

Value answer(const ToolArguments& args, const CallContext& context, ServerState& state) {
  const std::string axis = args.text("axis");
  const std::optional<Axis> chosen = parse_axis(axis);
  if (!chosen) return Value{{"error", "unknown axis " + axis + "; use specs|bugs|devops|code"}};
  auto scope = context.scope();
  const std::string question = args.text("question");
  auto result = pipeline_of(*scope.system, *chosen).query(question, SearchOptions{top_k(args, *scope.settings)});
  std::unique_ptr<LlmRunner> runner;
  try {
    runner = llm::build_runner(scope.settings->answer_model, *scope.settings, std::nullopt,
                               state.runtime_int("KESTO_COPILOT_TIMEOUT"));
  } catch (const std::exception& failure) {
    return Value{{"error", std::string("answer requires an LLM provider (") + failure.what() + ")"}, {"axis", axis}};
  }
  if (!runner || !runner->is_available()) {
    return Value{{"error",
                  "answer requires an LLM provider \u2014 set KESTO_GHMODELS_TOKEN, or KESTO_LLM_PROVIDER=azure with "
                  "KESTO_AZURE_OPENAI_ENDPOINT/KEY."},
                 {"axis", axis}};
  }
  Value synthesized;
  try {
    synthesized = pipelines::answer::synthesize(question, result.hits(), runner.get());
  } catch (const std::exception& failure) {
    return Value{{"error", std::string("answer synthesis failed: ") + failure.what()}, {"axis", axis}};
  }
  Value out = Value::object();
  out["axis"] = axis;
  out["project"] = scope.settings->project;
  out["environment"] = scope.settings->environment;
  out["question"] = question;
  out["model"] = scope.settings->answer_model;
  for (auto it = synthesized.begin(); it != synthesized.end(); ++it) out[it.key()] = it.value();
  return out;
}

// ---- graph ----

GraphStore& graph_of(const LoadedScope& scope) {
  if (!scope.system->graph) {
    throw RuntimeError("the knowledge graph is disabled for this server (KESTO_GRAPH_ENABLED is off).");
  }
  return *scope.system->graph;
}

Value node_map(const GraphNode& node) {
  return Value{{"id", node.id()}, {"type", node.type()}, {"label", node.label()}, {"attrs", node.attrs()}};
}
Value edge_map(const GraphEdge& edge) {
  return Value{{"from", edge.from_id()}, {"to", edge.to_id()}, {"type", edge.type()}, {"attrs", edge.attrs()}};
}

Value graph_neighbors(const ToolArguments& args, const CallContext& context, ServerState&) {
  const std::string direction = args.text("direction");
  if (direction != "out" && direction != "in" && direction != "both") {
    throw ValueError("direction must be one of out/in/both, got " + direction);
  }
  auto scope = context.scope();
  GraphStore& graph = graph_of(scope);
  const std::string seed = args.text("node_id");
  auto edge_type = args.optional_text("edge_type");
  const std::int64_t depth = args.integer("depth");
  auto nodes = graph.neighbors(seed, NeighborOptions{edge_type, direction, graph_depth(depth)});
  std::sort(nodes.begin(), nodes.end(), [](const GraphNode& a, const GraphNode& b) { return a.id() < b.id(); });
  Value neighbors = Value::array();
  for (const GraphNode& node : nodes) neighbors.push_back(node_map(node));
  Value out = scope_head("graph", scope);
  out["seed"] = seed;
  out["edge_type_filter"] = null_or(edge_type);
  out["direction"] = direction;
  out["depth"] = depth;
  out["count"] = neighbors.size();
  out["neighbors"] = std::move(neighbors);
  return out;
}

Value graph_path(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  GraphStore& graph = graph_of(scope);
  const std::string from = args.text("from_id");
  const std::string to = args.text("to_id");
  const std::int64_t max_depth = args.integer("max_depth");
  auto path = graph.path(from, to, graph_depth(max_depth));
  Value out = Value::object();
  out["axis"] = "graph";
  out["project"] = scope.settings->project;
  out["from"] = from;
  out["to"] = to;
  out["max_depth"] = max_depth;
  if (!path) {
    out["found"] = false;
    out["edges"] = Value::array();
    return out;
  }
  Value edges = Value::array();
  for (const GraphEdge& edge : *path) edges.push_back(edge_map(edge));
  out["found"] = true;
  out["length"] = edges.size();
  out["edges"] = std::move(edges);
  return out;
}

Value graph_subgraph(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  GraphStore& graph = graph_of(scope);
  const std::string seed = args.text("node_id");
  const std::int64_t depth = args.integer("depth");
  auto [nodes, edges] = graph.subgraph(seed, graph_depth(depth));
  Value node_list = Value::array();
  for (const GraphNode& node : nodes) node_list.push_back(node_map(node));
  Value edge_list = Value::array();
  for (const GraphEdge& edge : edges) edge_list.push_back(edge_map(edge));
  Value out = Value::object();
  out["axis"] = "graph";
  out["project"] = scope.settings->project;
  out["seed"] = seed;
  out["depth"] = depth;
  out["nodes_count"] = node_list.size();
  out["edges_count"] = edge_list.size();
  out["nodes"] = std::move(node_list);
  out["edges"] = std::move(edge_list);
  return out;
}

Value get_graph_node(const ToolArguments& args, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  GraphStore& graph = graph_of(scope);
  const std::string id = args.text("node_id");
  auto [nodes, edges] = graph.subgraph(id, 1);
  auto self = std::find_if(nodes.begin(), nodes.end(), [&](const GraphNode& node) { return node.id() == id; });
  Value out = Value::object();
  out["axis"] = "graph";
  out["project"] = scope.settings->project;
  if (self == nodes.end()) {
    out["id"] = id;
    out["found"] = false;
    return out;
  }
  Value neighbors = Value::array();
  for (const GraphNode& node : nodes) {
    if (node.id() != id) neighbors.push_back(node_map(node));
  }
  Value by_type = Value::object();
  for (const GraphEdge& edge : edges) {
    if (edge.from_id() != id && edge.to_id() != id) continue;
    if (!by_type.contains(edge.type())) by_type[edge.type()] = Value::array();
    by_type[edge.type()].push_back(edge_map(edge));
  }
  out["found"] = true;
  out["node"] = node_map(*self);
  out["neighbors_count"] = neighbors.size();
  out["neighbors"] = std::move(neighbors);
  out["edges_by_type"] = std::move(by_type);
  return out;
}

template <std::size_t N>
Value outside_vocabulary(const Value& counts, const std::array<std::string_view, N>& canonical) {
  std::vector<std::string> names;
  if (counts.is_object()) {
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (std::find(canonical.begin(), canonical.end(), it.key()) == canonical.end()) names.push_back(it.key());
    }
  }
  std::sort(names.begin(), names.end());
  Value list = Value::array();
  for (auto& name : names) list.push_back(name);
  return list;
}

Value graph_stats(const ToolArguments&, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  Metadata stats = graph_of(scope).stats();
  Value out = scope_head("graph", scope);
  for (const char* key : {"db_path", "read_only", "total_nodes", "total_edges", "nodes_by_type", "edges_by_type"}) {
    out[key] = stats.contains(key) ? stats[key] : Value(nullptr);
  }
  out["non_canonical_types"] = outside_vocabulary(out["nodes_by_type"], canonical_node_types);
  out["non_canonical_edges"] = outside_vocabulary(out["edges_by_type"], canonical_edge_types);
  return out;
}

Value graph_status(const system::KestoSystem& system) {
  if (!system.graph) return Value{{"enabled", false}};
  try {
    Metadata stats = system.graph->stats();
    Value status{{"enabled", true}};
    for (const char* key : {"db_path", "read_only", "total_nodes", "total_edges", "nodes_by_type", "edges_by_type"}) {
      status[key] = stats.contains(key) ? stats[key] : Value(nullptr);
    }
    return status;
  } catch (const std::exception& failure) {
    return Value{{"enabled", true}, {"error", failure.what()}};
  }
}

Value kesto_info(const ToolArguments&, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  const Settings& s = *scope.settings;
  const system::KestoSystem& system = *scope.system;
  Value out = Value::object();
  out["about"] = about_text();
  out["routing_guide"] = routing_guide();
  out["project"] = s.project;
  out["project_id"] = system.project_id;
  out["environment"] = s.environment;
  out["effective_prefix"] = system.effective_prefix();
  out["store"] = s.store;
  out["pipeline"] = s.pipeline;
  out["embed_model"] = s.embed_model;
  out["collections"] =
      Value{{"specs", system::collection_name(system.project_id, s.environment, s.specs_collection)},
            {"bugs", system::collection_name(system.project_id, s.environment, s.bugs_collection)},
            {"devops", system::collection_name(system.project_id, s.environment, s.devops_collection)}};
  out["sources"] =
      Value{{"specs_dir", s.specs_source_dir}, {"bugs_dir", s.bugs_source_dir}, {"devops_dir", s.devops_source_dir}};
  out["chunking"] = Value{{"size", s.chunk_size}, {"overlap", s.chunk_overlap}};
  out["top_k"] = s.top_k;
  out["ghmodels"] = Value{{"model", s.ghmodels_model},
                          {"reasoning_effort", s.ghmodels_reasoning_effort},
                          {"max_completion_tokens", s.ghmodels_max_completion_tokens},
                          {"token_present", env_nonempty("KESTO_GHMODELS_TOKEN").has_value()}};
  out["family_aliases"] =
      Value{{"gpt", s.family_gpt}, {"claude", s.family_claude}, {"sonnet", s.family_sonnet}, {"opus", s.family_opus}};
  out["graph"] = graph_status(system);
  if (auto hint = project_hint(scope)) out["hint"] = *hint;
  return out;
}

}  // namespace

using namespace params;

ToolDeclaration query_specs_tool() {
  return {"query_specs",
          "Semantic search across the project specs (user stories, ADRs, epics). Use it when implementing a "
          "feature to find acceptance criteria, related ADRs and cross-references. `k` is the number of hits "
          "(default: the server's top_k). `lifecycle` restricts the hits to one of \"proposed\", "
          "\"in-progress\", \"implemented\", \"superseded\", \"as-is\". `expand_graph` attaches each hit's "
          "one-hop graph neighbourhood as a compact `related` list (ids and types); off by default.",
          {search_text("question"), integer_or_null("k"), text_or_null("lifecycle"), flag("expand_graph", false)},
          query_specs};
}

ToolDeclaration kesto_docs_tool() {
  return {"kesto_docs",
          "Answer \"how do I use kesto?\" from the built-in user guide (the reserved `kesto-help` corpus): "
          "installation options, ingesting sources, the /kesto-* skills, governance and troubleshooting. Works "
          "whatever the active project and needs no `use_project`. When it finds nothing, an admin seeds the "
          "guide with `kesto-admin seed-help`.",
          {search_text("question"), integer_default("k", 5)},
          kesto_docs};
}

ToolDeclaration get_spec_tool() {
  return {"get_spec",
          "Retrieve a spec by its identifier (such as \"US-102\" or \"ADR-002\"). Exact look-up by id first, "
          "returning the whole spec reassembled from all its chunks; when the id is not found, a semantic "
          "search whose result has `match` set to \"semantic_fallback\", so the caller knows it is a "
          "best-effort match.",
          {text("spec_id")},
          get_spec};
}

ToolDeclaration query_code_tool() {
  return {"query_code",
          "Semantic search across the project source code. Finds where or how something is implemented; "
          "chunks follow class and function boundaries and each hit carries `path` and `language` metadata "
          "for citation. `language` restricts the hits to one of \"csharp\", \"typescript\", \"javascript\", "
          "\"python\", \"java\", \"cobol\".",
          {search_text("question"), integer_or_null("k"), text_or_null("language")},
          query_code};
}

ToolDeclaration get_code_tool() {
  return {"get_code",
          "Retrieve a source file by its repo-relative path. Exact look-up first (the whole file reassembled "
          "from its chunks), else a semantic search flagged \"semantic_fallback\".",
          {text("path")},
          get_code};
}

ToolDeclaration answer_tool() {
  return {"answer",
          "Synthesize a cited answer to `question` from the active project's memory. Retrieves the top-k "
          "chunks of `axis` (specs, bugs, devops or code) and has a language model answer from those sources "
          "only, citing them inline by number, with a `sources` list mapping each number to its `doc_id`. "
          "Costs model tokens and needs a language-model provider (`KESTO_GHMODELS_TOKEN`, or "
          "`KESTO_LLM_PROVIDER=azure` with the Azure OpenAI settings); the model is `KESTO_ANSWER_MODEL` "
          "(default gpt-5-mini).",
          {search_text("question"), text_default("axis", "specs"), integer_or_null("k")},
          answer};
}

ToolDeclaration query_bugs_tool() {
  return {"query_bugs",
          "Semantic search across the resolved bug history. `symptom` describes the issue, an error message "
          "or an area of concern. `expand_graph` attaches each hit's one-hop graph neighbourhood as a compact "
          "`related` list, as for `query_specs`.",
          {search_text("symptom"), integer_or_null("k"), flag("expand_graph", false)},
          query_bugs};
}

ToolDeclaration get_bug_tool() {
  return {"get_bug",
          "Retrieve a bug by its identifier (such as \"BUG-503\"). Exact look-up first (the full record), else "
          "a semantic search flagged \"semantic_fallback\".",
          {text("bug_id")},
          get_bug};
}

ToolDeclaration query_devops_tool() {
  return {"query_devops",
          "Semantic search across DevOps work items mirrored from Azure DevOps. Covers Features, Product "
          "Backlog Items and open Bugs (resolved bugs live in the `bug_memory` axis). `state` filters by the "
          "verbatim DevOps state, custom process-template values included, passed as they are; "
          "`work_item_type` filters by type (such as \"feature\", \"product-backlog-item\", \"bug\"); "
          "`expand_graph` as for `query_specs`.",
          {search_text("question"), integer_or_null("k"), text_or_null("state"), text_or_null("work_item_type"),
           flag("expand_graph", false)},
          query_devops};
}

ToolDeclaration list_devops_tool() {
  return {
      "list_devops",
      "Flat, non-semantic listing of DevOps work items by metadata filter. Embeds no question: pulls work "
      "items by exact metadata match, for backlog snapshots, the children of a Feature (`parent_id`) or "
      "all open Bugs. States are verbatim DevOps values. One entry per work item (deduplicated by "
      "`doc_id`) with the compact metadata an agent needs to decide where to look next.",
      {text_or_null("state"), text_or_null("work_item_type"), text_or_null("parent_id"), integer_default("limit", 50)},
      list_devops};
}

ToolDeclaration recent_devops_tool() {
  return {"recent_devops",
          "List DevOps work items changed in the last `hours` hours. For stand-ups, or to scope a drift check "
          "to recent activity. The date filter runs in the server on the ISO-8601 `changed_date` metadata, "
          "compared as instants whatever its text form; one entry per work item, newest `changed_date` first.",
          {integer_default("hours", 24), integer_default("limit", 50)},
          recent_devops};
}

ToolDeclaration get_devops_item_tool() {
  return {"get_devops_item",
          "Retrieve a DevOps work item by its identifier. Exact look-up first (the full record), else a "
          "semantic search flagged \"semantic_fallback\".",
          {text("work_item_id")},
          get_devops_item};
}

ToolDeclaration graph_neighbors_tool() {
  return {"graph_neighbors",
          "Return nodes reachable from `node_id` within `depth` hops. Deterministic and complete within the "
          "depth, unlike semantic search. `node_id` is a stable node id (a work item, bug, spec or \"FILE-\" "
          "id); `edge_type` (such as \"parent_of\", \"fixes\", \"touches\") is applied only at the first hop "
          "when `depth` is above 1; `direction` is \"out\", \"in\" or \"both\"; `depth` is 1 to 5.",
          {text("node_id"), text_or_null("edge_type"), text_default("direction", "both"), integer_default("depth", 1)},
          graph_neighbors};
}

ToolDeclaration graph_path_tool() {
  return {"graph_path",
          "Shortest path between two entities, expressed as an ordered list of edges. The edges in order when "
          "a path exists within `max_depth`, otherwise found false; the same id for both ends gives an empty "
          "edge list with found true.",
          {text("from_id"), text("to_id"), integer_default("max_depth", 3)},
          graph_path};
}

ToolDeclaration graph_subgraph_tool() {
  return {"graph_subgraph",
          "Return the connected sub-region around `node_id` up to `depth` hops. The seed itself, every node "
          "reachable within `depth` and every edge lying entirely inside that node set: a one-shot view of a "
          "feature's neighbourhood (its backlog items, the bugs that touch them, the files involved).",
          {text("node_id"), integer_default("depth", 2)},
          graph_subgraph};
}

ToolDeclaration get_graph_node_tool() {
  return {"get_graph_node",
          "Fetch a single graph node by id + its 1-hop neighborhood. The node's attributes and its immediate "
          "neighbours grouped by edge type, without chaining calls.",
          {text("node_id")},
          get_graph_node};
}

ToolDeclaration graph_stats_tool() {
  return {"graph_stats",
          "Top-level summary of the graph: counts + non-canonical drift signal. A health check, or a first "
          "look at which types exist; `non_canonical_types` and `non_canonical_edges` list the types outside "
          "the canonical vocabulary (such as ones the agentic extractor invented), an input to a "
          "`kesto-admin rebuild-graph` decision.",
          {},
          graph_stats};
}

ToolDeclaration kesto_info_tool() {
  return {"kesto_info",
          "Welcome + active configuration for the Kesto memory server. A short product description plus the "
          "runtime bindings (project, environment, collections, sources), so an agent can orient itself on "
          "first contact and check that it talks to the corpus it means to use.",
          {},
          kesto_info};
}

}  // namespace kesto::server
