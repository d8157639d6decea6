#pragma once

// Each of kesto-server's tools declared once, with its body: the function named after a tool
// returns its name, description, ordered typed parameters and handler. tool_declarations()
// lists them in the order clients see. Internal to the server module.

#include <cstddef>
#include <cstdint>

#include "kesto/mcp/tool_registry.hpp"
#include "kesto/server/kesto_tools.hpp"

namespace kesto::server {

// The parameter shapes the declarations use.
namespace params {

inline mcp::Param text(const char* name) {
  return mcp::Param::text(name);
}
// The most characters of a search text (a question, a symptom): far above what an agent asks,
// far below what would make a search costly.
inline constexpr std::size_t search_text_max_chars = 8000;
inline mcp::Param search_text(const char* name) {
  return mcp::Param::text(name).at_most_chars(search_text_max_chars);
}
inline mcp::Param text_or_null(const char* name) {
  return mcp::Param::text(name).nullable().defaults(nullptr);
}
inline mcp::Param text_default(const char* name, const char* value) {
  return mcp::Param::text(name).defaults(value);
}
inline mcp::Param integer(const char* name) {
  return mcp::Param::integer(name);
}
inline mcp::Param integer_or_null(const char* name) {
  return mcp::Param::integer(name).nullable().defaults(nullptr);
}
inline mcp::Param integer_default(const char* name, std::int64_t value) {
  return mcp::Param::integer(name).defaults(value);
}
inline mcp::Param flag(const char* name, bool value) {
  return mcp::Param::boolean(name).defaults(value);
}
inline mcp::Param map(const char* name) {
  return mcp::Param::map(name);
}
inline mcp::Param map_or_null(const char* name) {
  return mcp::Param::map(name).nullable().defaults(nullptr);
}

}  // namespace params

// The read tools (read_tools.cpp): query, get and list tools of the four axes, kesto_docs,
// kesto_info, answer, the graph tools.
ToolDeclaration query_specs_tool();
ToolDeclaration kesto_docs_tool();
ToolDeclaration get_spec_tool();
ToolDeclaration query_code_tool();
ToolDeclaration get_code_tool();
ToolDeclaration answer_tool();
ToolDeclaration query_bugs_tool();
ToolDeclaration get_bug_tool();
ToolDeclaration query_devops_tool();
ToolDeclaration list_devops_tool();
ToolDeclaration recent_devops_tool();
ToolDeclaration get_devops_item_tool();
ToolDeclaration graph_neighbors_tool();
ToolDeclaration graph_path_tool();
ToolDeclaration graph_subgraph_tool();
ToolDeclaration get_graph_node_tool();
ToolDeclaration graph_stats_tool();
ToolDeclaration kesto_info_tool();

// Projects, environments and the runtime configuration (project_tools.cpp).
ToolDeclaration list_projects_tool();
ToolDeclaration use_project_tool();
ToolDeclaration use_environment_tool();
ToolDeclaration default_project_tool();
ToolDeclaration list_runtime_config_tool();
ToolDeclaration set_runtime_config_tool();

// Source bindings, write-back proposals, flush, zone rollback and the two ingest tools
// (source_tools.cpp).
ToolDeclaration link_devops_tool();
ToolDeclaration link_source_tool();
ToolDeclaration link_code_tool();
ToolDeclaration list_sources_tool();
ToolDeclaration unlink_source_tool();
ToolDeclaration sync_source_tool();
ToolDeclaration propose_memory_tool();
ToolDeclaration flush_axis_tool();
ToolDeclaration ingest_document_tool();
ToolDeclaration ingest_path_tool();

// The spec audit tools (audit_tools.cpp).
ToolDeclaration audit_spec_tool();
ToolDeclaration audit_spec_behavior_tool();
ToolDeclaration audit_implemented_specs_tool();

ToolDeclaration rollback_zone_tool();

// The gated DevOps board write-back (devops_tools.cpp).
ToolDeclaration devops_add_comment_tool();
ToolDeclaration devops_update_state_tool();
ToolDeclaration devops_create_task_tool();

}  // namespace kesto::server
