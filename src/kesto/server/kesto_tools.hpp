#pragma once

// The 41 MCP tools of kesto-server: their declarations (name, description, ordered typed
// parameters and body) in the order clients list them, and their registration on an MCP
// server over the shared state. A tool whose subsystem this build lacks is still listed;
// its body answers a tool error that names it.

#include <functional>
#include <string>
#include <vector>

#include "kesto/mcp/server.hpp"
#include "kesto/mcp/tool_registry.hpp"
#include "kesto/server/session.hpp"
#include "kesto/server/state.hpp"

namespace kesto::server {

// A tool body: the checked arguments, the call's context and the server state.
using ToolBody = std::function<Value(const mcp::ToolArguments&, const CallContext&, ServerState&)>;

// One tool as declared, with its body. See mcp::ToolSpec for long_running.
struct ToolDeclaration {
  std::string name;
  std::string description;
  std::vector<mcp::Param> params;
  ToolBody body;
  bool long_running = false;
};

// The 41 declarations in registration order, each with its body. Thread safe (a constant
// table built on first use).
const std::vector<ToolDeclaration>& tool_declarations();

// Registers `declarations` on `server`, in order, each bound to `state` (which must outlive
// the server). Each call's body receives a CallContext built for that call, with the caller
// that an access-control middleware put into the request context (auth::caller_of). Throws
// kesto::ValueError, before any request is served, for a declaration without a body, a name
// registered twice or any other declaration the protocol registry refuses (see
// mcp::ToolRegistry::add); the tools before it stay registered. Call once, before any transport runs; not thread safe.
void register_tools(mcp::McpServer& server, ServerState& state, const std::vector<ToolDeclaration>& declarations);

// Registers tool_declarations() as above.
void register_tools(mcp::McpServer& server, ServerState& state);

// The MCP server object of kesto-server: name "kesto", the instructions text, every tool
// registered over `state`.
std::unique_ptr<mcp::McpServer> make_server(ServerState& state);

}  // namespace kesto::server
