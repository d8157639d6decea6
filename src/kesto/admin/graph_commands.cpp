// graph-check: the read-only health report of the active project's knowledge graph.

#include <iostream>
#include <vector>

#include "kesto/admin/admin_cli.hpp"
#include "kesto/admin/commands.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/json.hpp"
#include "kesto/graph/sqlite_store.hpp"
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

}  // namespace

int cmd_graph_check(const args::ParsedArgs&) {
  const Settings settings = load_settings();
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
