#include "kesto/server/kesto_tools.hpp"

#include <memory>

#include "kesto/auth/caller.hpp"
#include "kesto/core/log.hpp"
#include "kesto/server/identity.hpp"
#include "kesto/server/tool_declarations.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::server {

namespace {

// Every tool, in the order tools/list shows them.
std::vector<ToolDeclaration> in_listing_order() {
  return {query_specs_tool(),
          kesto_docs_tool(),
          get_spec_tool(),
          query_code_tool(),
          get_code_tool(),
          answer_tool(),
          query_bugs_tool(),
          get_bug_tool(),
          query_devops_tool(),
          list_devops_tool(),
          recent_devops_tool(),
          get_devops_item_tool(),
          graph_neighbors_tool(),
          graph_path_tool(),
          graph_subgraph_tool(),
          get_graph_node_tool(),
          graph_stats_tool(),
          audit_spec_tool(),
          audit_spec_behavior_tool(),
          audit_implemented_specs_tool(),
          list_runtime_config_tool(),
          set_runtime_config_tool(),
          propose_memory_tool(),
          kesto_info_tool(),
          flush_axis_tool(),
          rollback_zone_tool(),
          list_projects_tool(),
          use_project_tool(),
          use_environment_tool(),
          default_project_tool(),
          link_devops_tool(),
          link_source_tool(),
          link_code_tool(),
          devops_add_comment_tool(),
          devops_update_state_tool(),
          devops_create_task_tool(),
          list_sources_tool(),
          unlink_source_tool(),
          sync_source_tool(),
          ingest_document_tool(),
          ingest_path_tool()};
}

}  // namespace

const std::vector<ToolDeclaration>& tool_declarations() {
  static const std::vector<ToolDeclaration> declarations = in_listing_order();
  return declarations;
}

void register_tools(mcp::McpServer& server, ServerState& state, const std::vector<ToolDeclaration>& declarations) {
  for (const ToolDeclaration& declaration : declarations) {
    // Without a body the handler stays empty, and the protocol registry refuses the tool.
    mcp::ToolHandler handler;
    if (declaration.body) {
      handler = [body = declaration.body, &state](const mcp::ToolArguments& args,
                                                  const mcp::RequestContext& request) -> Value {
        const CallContext call(request, auth::caller_of(request), state);
        return body(args, call, state);
      };
    }
    server.tools().add(
        {declaration.name, declaration.description, declaration.params, std::move(handler), declaration.long_running});
  }
}

void register_tools(mcp::McpServer& server, ServerState& state) {
  register_tools(server, state, tool_declarations());
}

std::unique_ptr<mcp::McpServer> make_server(ServerState& state) {
  auto server = std::make_unique<mcp::McpServer>(
      mcp::ServerIdentity{std::string(server_name), std::string(server_version), instructions()});
  register_tools(*server, state);
  return server;
}

}  // namespace kesto::server
