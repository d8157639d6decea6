// graph-check: the read-only health report of the active project's knowledge graph.

#include <unistd.h>

#include <functional>
#include <iostream>
#include <vector>

#include "kesto/admin/admin_cli.hpp"
#include "kesto/admin/commands.hpp"
#include "kesto/cli/ingest_cli.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/ingestion/bugs_loader.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "kesto/system/factory.hpp"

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

constexpr std::size_t CODE_GRAPH_BATCH = 200;

struct ProseSource {
  const char* label;
  std::string Settings::*folder;
  const char* setting;  // the variable that names the folder
  std::function<std::vector<Document>(const std::filesystem::path&)> load;
};

const std::vector<ProseSource>& prose_sources() {
  static const std::vector<ProseSource> sources = {
      {"specs", &Settings::specs_source_dir, "KESTO_SPECS_SOURCE_DIR",
       [](const std::filesystem::path& dir) { return ingestion::load_specs(dir).collect(); }},
      {"bugs", &Settings::bugs_source_dir, "KESTO_BUGS_SOURCE_DIR",
       [](const std::filesystem::path& dir) { return ingestion::load_bugs(dir).collect(); }},
      {"devops", &Settings::devops_source_dir, "KESTO_DEVOPS_SOURCE_DIR",
       [](const std::filesystem::path& dir) { return ingestion::load_devops(dir); }},
  };
  return sources;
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

}  // namespace

int cmd_rebuild_graph(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  note_default_project(settings);
  if (!settings.graph_enabled) {
    admin_logger().error("Graph layer is disabled (KESTO_GRAPH_ENABLED=false). Nothing to rebuild.");
    return 2;
  }
  if (!flag_arg(args, "force") && ::isatty(STDIN_FILENO)) {
    system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
    const auto dir = system::graph_dir_for(settings, system::resolve_project_id(settings, registry, false));
    if (!confirmed("About to delete and rebuild the graph at:\n  " + dir.string() +
                   "\nThis drops the graph DB and re-extracts every document from the configured source "
                   "folders.\nProceed? [y/N] ")) {
      std::cout << "Aborted." << std::endl;
      return 0;
    }
  }
  std::filesystem::path dir;
  {
    // Released before the delete, so no connection of ours holds the old files.
    const system::KestoSystem first = writable_system(settings);
    if (!first.graph) {
      admin_logger().error("Graph store not available. Aborting.");
      return 2;
    }
    dir = system::graph_dir_for(settings, first.project_id);
  }
  const int removed = clear_graph_files(dir);
  admin_logger().info("Cleared graph dir: %d file(s) removed from %s", removed, dir);

  const system::KestoSystem built = writable_system(settings);
  if (!built.graph) {
    admin_logger().error("Failed to re-open graph store after delete.");
    return 1;
  }
  std::error_code ec;
  for (const auto& source : prose_sources()) {
    const std::string& folder = settings.*source.folder;
    if (!std::filesystem::exists(folder, ec)) {
      admin_logger().info("[skip] %s: source dir not found (%s)", source.label, folder);
      admin_logger().info("[skip] %s: set %s to the folder to read.", source.label, source.setting);
      continue;
    }
    std::vector<Document> docs;
    try {
      docs = source.load(folder);
    } catch (const std::exception& e) {
      admin_logger().warning("[skip] %s: loader failed (%s)", source.label, e.what());
      continue;
    }
    cli::maybe_ingest_graph(built, settings, docs, source.label);
  }
  if (!std::filesystem::exists(settings.code_source_dir, ec)) {
    admin_logger().info("[skip] code: source dir not found (%s)", settings.code_source_dir);
    admin_logger().info("[skip] code: set KESTO_CODE_SOURCE_DIR to the folder to read.");
  } else {
    // Streamed in batches, so the code tree is never held whole.
    auto code = ingestion::iter_code_docs(settings.code_source_dir);
    std::vector<Document> batch;
    std::size_t total = 0;
    while (auto doc = code.next()) {
      batch.push_back(std::move(*doc));
      if (batch.size() >= CODE_GRAPH_BATCH) {
        cli::maybe_ingest_graph(built, settings, batch, "code");
        total += batch.size();
        batch.clear();
      }
    }
    if (!batch.empty()) {
      cli::maybe_ingest_graph(built, settings, batch, "code");
      total += batch.size();
    }
    admin_logger().info("[code] graph extracted from %d file(s)", total);
  }
  const Value stats = built.graph->stats();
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
