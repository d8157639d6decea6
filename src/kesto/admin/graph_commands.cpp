// rebuild-graph: the project's knowledge graph built again from every source its axes can be
// read from, beside the live graph, which it replaces in one step at the end; graph-check: the
// read-only health report of the active project's knowledge graph.

#include <unistd.h>

#include <iostream>
#include <vector>

#include "kesto/admin/admin_cli.hpp"
#include "kesto/admin/commands.hpp"
#include "kesto/cli/ingest_cli.hpp"
#include "kesto/cli/ingest_repairs.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/kill_point.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/graph/build_record.hpp"
#include "kesto/graph/scope_copy.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/ingestion/axis_sources.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/graph_feed.hpp"

namespace kesto::admin {

namespace {

// The type names of a count map that are not in the canonical set, by code point.
std::vector<std::string> outside(const Value& counts, const std::set<std::string>& canonical) {
  std::vector<std::string> names;
  if (counts.is_object()) {
    for (const auto& [name, count] : counts.items()) {
      if (!canonical.count(name)) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

Value member_or(const Value& stats, const char* key, Value fallback) {
  if (stats.is_object() && stats.contains(key) && !stats[key].is_null()) return stats[key];
  return fallback;
}

system::KestoSystem writable_system(const Settings& settings) {
  return system::build_system(settings, system::BuildOptions{});
}

// Deletes the regular files directly inside the folder (a link to one: the link), leaving
// sub-folders alone; returns how many went. A file that cannot go is reported and kept.
int clear_graph_files(const std::filesystem::path& dir) {
  int removed = 0;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code kind_ec;
    if (!std::filesystem::is_regular_file(entry.path(), kind_ec)) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(entry.path(), remove_ec)) {
      ++removed;
    } else if (remove_ec) {
      admin_logger().warning("could not delete %s: %s", entry.path(), remove_ec.message());
    }
  }
  return removed;
}

// The folder the new graph is built in, beside the live one so that one rename swaps them.
std::filesystem::path building_dir_for(const std::filesystem::path& dir) {
  std::filesystem::path building = dir;
  building += ".rebuild";
  return building;
}

// What a folder that held a graph leaves behind once its graph is no longer wanted: its
// sub-folders are not the graph's, so they move into the live folder (unless it has one of
// that name); the rest goes. Returns the number of regular files removed.
int retire_graph_folder(const std::filesystem::path& retired, const std::filesystem::path& live) {
  std::error_code ec;
  if (!std::filesystem::is_directory(retired, ec)) return 0;
  const int removed = clear_graph_files(retired);
  for (const auto& entry : std::filesystem::directory_iterator(retired, ec)) {
    std::error_code move_ec;
    if (!entry.is_directory(move_ec) || std::filesystem::exists(live / entry.path().filename(), move_ec)) continue;
    std::filesystem::rename(entry.path(), live / entry.path().filename(), move_ec);
  }
  remove_tree(retired);
  std::filesystem::path aside = retired;
  aside += ".old";
  if (std::filesystem::exists(aside, ec)) remove_tree(aside);
  return removed;
}

// The sources of every axis, read before the graph is touched.
struct RebuildPlan {
  std::vector<std::optional<std::vector<Document>>> prose;  // none: nothing of the axis is fed
  ingestion::AxisSources code;
  bool anything = false;
  // The axes of which some source cannot be read: what the graph holds of them is carried over.
  std::vector<std::string> unreadable;
};

RebuildPlan read_sources(const Settings& settings, const std::string& project_id) {
  RebuildPlan plan;
  std::vector<std::string> looked_at;
  for (const auto& source : ingestion::prose_axis_readers()) {
    const std::string label(axis_name(source.axis));
    const std::string& folder = settings.*source_member(source.axis);
    const std::string setting_name(source_setting_name(source.axis));
    const std::string collection =
        system::collection_name(project_id, settings.environment, settings.*collection_member(source.axis));
    const auto found =
        ingestion::prose_axis_sources(setting_name, folder, settings.persist_dir, collection, settings.project, label);
    for (const auto& place : found.unusable) looked_at.push_back(label + ": " + place);
    if (found.sources.empty()) {
      admin_logger().info("[skip] %s: source dir not found (%s)", label, folder);
      admin_logger().info("[skip] %s: set %s to the folder to read.", label, setting_name);
      plan.prose.emplace_back();
      plan.unreadable.push_back(label);
      continue;
    }
    admin_logger().info("Sources for %s: %s", label, ingestion::shown_sources(found.sources));
    auto loaded = ingestion::load_axis_documents(found.sources, source.load);
    for (const auto& [shown, error] : loaded.failures) {
      admin_logger().warning("[skip] %s: loader failed (%s)", label, error);
      looked_at.push_back(label + ": " + shown + " (" + error + ")");
    }
    if (!loaded.failures.empty()) plan.unreadable.push_back(label);
    if (loaded.failures.size() == found.sources.size()) {
      plan.prose.emplace_back();
      continue;
    }
    plan.anything = true;
    plan.prose.emplace_back(std::move(loaded.documents));
  }
  const std::string code_collection =
      system::collection_name(project_id, settings.environment, settings.code_collection);
  plan.code = ingestion::code_axis_sources("KESTO_CODE_SOURCE_DIR", settings.code_source_dir, settings.persist_dir,
                                           code_collection);
  for (const auto& place : plan.code.unusable) looked_at.push_back("code: " + place);
  if (plan.code.sources.empty()) {
    admin_logger().info("[skip] code: source dir not found (%s)", settings.code_source_dir);
    admin_logger().info("[skip] code: set KESTO_CODE_SOURCE_DIR to the folder to read.");
    plan.unreadable.push_back("code");
  } else {
    admin_logger().info("Sources for code: %s", ingestion::shown_sources(plan.code.sources));
    plan.anything = true;
  }
  if (!plan.anything) {
    admin_logger().error(
        "No source of any axis can be read, so the graph cannot be rebuilt; it is left as it is. Looked at: %s. Set "
        "the *_SOURCE_DIR settings to the folders, or ingest them again with kesto-ingest --path.",
        looked_at.empty() ? std::string("nothing") : text::join(looked_at, "; "));
  }
  return plan;
}

// What the new graph holds, once built.
struct BuiltGraph {
  Value stats;
};

// Builds the new graph in `building` from the plan, carrying over from the live graph at `dir`
// what it holds of the axes that cannot be read (unless `drop_unreadable`). Every failure
// passes out with `step` naming what was under way; the caller discards the new graph.
BuiltGraph build_graph(const Settings& settings, const RebuildPlan& plan, const std::filesystem::path& dir,
                       const std::filesystem::path& building, bool drop_unreadable, std::string& step) {
  system::KestoSystem built = writable_system(settings);
  step = "opening the new graph";
  auto fresh = std::make_shared<graph::SqliteGraphStore>(building);
  built.graph = fresh;
  const auto& sources = ingestion::prose_axis_readers();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!plan.prose[i]) continue;
    const std::string label(axis_name(sources[i].axis));
    step = "feeding the graph of " + label;
    const auto summary = system::feed_graph(built, settings, *plan.prose[i], sources[i].axis);
    // Only an axis whose every document was fed is on record as fed whole.
    const bool whole = summary.failed == 0 &&
                       std::find(plan.unreadable.begin(), plan.unreadable.end(), label) == plan.unreadable.end();
    if (whole) graph::record_full_feed(*fresh, label, static_cast<std::int64_t>(plan.prose[i]->size()));
    kill_point("rebuild-graph:axis-fed");
  }
  if (!plan.code.sources.empty()) {
    step = "feeding the graph of code";
    const std::size_t total = cli::feed_code_graph(built, settings, plan.code.sources, true);
    graph::record_full_feed(*fresh, "code", static_cast<std::int64_t>(total));
    admin_logger().info("[code] graph extracted from %d file(s)", total);
  }
  const std::filesystem::path live_db = dir / graph::GRAPH_DB_FILE;
  std::error_code ec;
  for (const auto& label : plan.unreadable) {
    if (!std::filesystem::is_regular_file(live_db, ec)) break;
    if (drop_unreadable) {
      admin_logger().warning("[drop] %s: its sources cannot be read; what the graph held of it is dropped.", label);
      continue;
    }
    step = "carrying over the graph of " + label;
    const auto copied = graph::copy_scope(*fresh, live_db, label);
    if (copied.nodes == 0 && copied.edges == 0) continue;
    admin_logger().warning(
        "[keep] %s: its sources cannot be read, so its %d node(s) and %d edge(s) are carried over from the current "
        "graph. Bring the folders back and rebuild, or pass --drop-unreadable to let them go.",
        label, copied.nodes, copied.edges);
  }
  step = "reading the new graph's statistics";
  BuiltGraph result{fresh->stats()};
  // Every connection to either graph is closed before the folders change places.
  fresh->close();
  return result;
}

}  // namespace

int cmd_rebuild_graph(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  note_default_project(settings);
  if (!settings.graph_enabled) {
    admin_logger().error("Graph layer is disabled (KESTO_GRAPH_ENABLED=false). Nothing to rebuild.");
    return 2;
  }
  // A derived id may be another project's, whose graph must not be replaced.
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  const system::ProjectRecord* record = registry.get(settings.project);
  if (record == nullptr) {
    admin_logger().error("Project %r not registered.", settings.project);
    return 2;
  }
  // No ingest writes the graph that is about to be replaced, and none reads sources meanwhile.
  hold_write_lock(settings, settings.project, args);
  const std::filesystem::path dir = system::graph_dir_for(settings, record->id);
  const std::filesystem::path building = building_dir_for(dir);
  RebuildPlan plan = read_sources(settings, record->id);
  if (!plan.anything) return 2;
  kill_point("rebuild-graph:sources-read");
  if (!flag_arg(args, "force") && ::isatty(STDIN_FILENO)) {
    if (!confirmed("About to delete and rebuild the graph at:\n  " + dir.string() +
                   "\nThis drops the graph DB and re-extracts every document from the configured source "
                   "folders.\nProceed? [y/N] ")) {
      std::cout << "Aborted." << std::endl;
      return 0;
    }
  }
  {
    const system::KestoSystem first = writable_system(settings);
    if (!first.graph) {
      admin_logger().error("Graph store not available. Aborting.");
      return 2;
    }
  }
  // What a killed rebuild left beside the graph is never the live graph: it goes first.
  retire_graph_folder(building, dir);

  // The new graph is built beside the live one, which stays whole and in use until the swap; a
  // build that fails in any step is thrown away and the live graph stays.
  std::string step;
  BuiltGraph result;
  try {
    result = build_graph(settings, plan, dir, building, flag_arg(args, "drop_unreadable"), step);
  } catch (const std::exception& e) {
    remove_tree(building);
    if (step == "opening the new graph") {
      admin_logger().error("Failed to re-open graph store after delete.");
    }
    admin_logger().error(
        "Rebuild failed while %s: %s — the new graph is discarded and the graph at %s stays as it was.", step, e, dir);
    return 1;
  }
  const Value& stats = result.stats;
  kill_point("rebuild-graph:before-swap");
  std::filesystem::create_directories(dir.parent_path());
  fs::exchange_folders(dir, building);
  kill_point("rebuild-graph:swapped");
  const int removed = retire_graph_folder(building, dir);
  admin_logger().info("Cleared graph dir: %d file(s) removed from %s", removed, dir);

  std::vector<std::string> types;
  const Value nodes = member_or(stats, "nodes_by_type", Value::object());
  if (nodes.is_object()) {
    for (const auto& [name, count] : nodes.items()) types.push_back(name);
  }
  std::sort(types.begin(), types.end());
  admin_logger().info("Rebuild complete: %d nodes, %d edges across types %s", member_or(stats, "total_nodes", 0),
                      member_or(stats, "total_edges", 0), repr_list(types));
  return 0;
}

int cmd_graph_check(const args::ParsedArgs&) {
  const Settings settings = load_settings();
  note_default_project(settings);
  system::BuildOptions options;
  options.graph_read_only = true;
  const system::KestoSystem built = system::build_system(settings, options);
  if (!built.graph) {
    Value report = Value::object();
    report["enabled"] = false;
    report["healthy"] = true;
    report["issues"] = Value::array();
    std::cout << json::dump(report, json::message_style()) << '\n';
    return 0;
  }
  // A project without a graph yet gets its empty database, so the report names a real file.
  graph::SqliteGraphStore store(system::graph_dir_for(settings, built.project_id), true);
  const Value stats = store.stats();
  Value nodes = member_or(stats, "nodes_by_type", Value::object());
  Value edges = member_or(stats, "edges_by_type", Value::object());
  if (!nodes.is_object()) nodes = Value::object();
  if (!edges.is_object()) edges = Value::object();
  const auto odd_nodes = outside(nodes, canonical_node_types());
  const auto odd_edges = outside(edges, canonical_edge_types());
  const Value total_nodes = member_or(stats, "total_nodes", 0);
  std::vector<std::string> issues;
  if (total_nodes == 0) issues.push_back("graph is empty (no nodes)");
  if (!odd_nodes.empty()) {
    issues.push_back(std::to_string(odd_nodes.size()) + " non-canonical node type(s): " + joined(odd_nodes));
  }
  if (!odd_edges.empty()) {
    issues.push_back(std::to_string(odd_edges.size()) + " non-canonical edge type(s): " + joined(odd_edges));
  }
  Value report = Value::object();
  report["enabled"] = true;
  report["db_path"] = member_or(stats, "db_path", nullptr);
  report["read_only"] = member_or(stats, "read_only", nullptr);
  report["total_nodes"] = total_nodes;
  report["total_edges"] = member_or(stats, "total_edges", 0);
  report["nodes_by_type"] = nodes;
  report["edges_by_type"] = edges;
  report["non_canonical_types"] = odd_nodes;
  report["non_canonical_edges"] = odd_edges;
  report["issues"] = issues;
  report["healthy"] = issues.empty();
  json::Style style;
  style.indent = 2;
  style.ensure_ascii = false;
  std::cout << json::dump(report, style) << '\n';
  return issues.empty() ? 0 : 1;
}

}  // namespace kesto::admin
