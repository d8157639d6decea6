#pragma once

// The 41 MCP tools of kesto-server: their declarations (name, description, ordered typed
// parameters) in the order clients list them, and their registration on an MCP server over
// the shared state. A tool whose body this build lacks is still listed; calling it answers a
// tool error that names it.

#include <functional>
#include <string>
#include <vector>

#include "kesto/mcp/server.hpp"
#include "kesto/mcp/tools.hpp"
#include "kesto/server/state.hpp"

namespace kesto::server {

// A tool body: the checked arguments, the request's context and the server state.
using ToolBody = std::function<Value(const mcp::ToolArguments&, const mcp::RequestContext&, ServerState&)>;

// One declared tool without its body.
struct ToolDeclaration {
  std::string name;
  std::string description;
  std::vector<mcp::Param> params;
  bool long_running = false;
};

// The 41 declarations in registration order. Thread safe (a constant table).
const std::vector<ToolDeclaration>& tool_declarations();

// The message of a call to a tool whose body is missing.
std::string missing_body_message(const std::string& tool);

// Registers every declared tool on `server`, in order, each bound to `state` (which must
// outlive the server). While a call runs, the caller's principal that an access-control
// middleware put into the request context is bound on the calling thread. Call once, before
// any transport runs; not thread safe.
void register_tools(mcp::McpServer& server, ServerState& state);

// The MCP server object of kesto-server: name "kesto", the instructions text, every tool
// registered over `state`.
std::unique_ptr<mcp::McpServer> make_server(ServerState& state);

}  // namespace kesto::server
