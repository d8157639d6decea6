#pragma once

// The bodies of kesto-server's tools, grouped as the rest of the server module registers them.
// Each group adds its tools to the table by name; register_tools binds them to their
// declarations. Internal to the server module.

#include <functional>
#include <map>
#include <string>

#include "kesto/server/tools.hpp"

namespace kesto::server {

using ToolTable = std::map<std::string, ToolBody, std::less<>>;

// query, get and list tools of the four axes, kesto_docs, kesto_info, answer, the graph tools.
void add_read_tools(ToolTable& table);
// Projects, environments and the runtime configuration.
void add_project_tools(ToolTable& table);
// Source bindings, write-back proposals, flush and the two ingest tools.
void add_source_tools(ToolTable& table);

}  // namespace kesto::server
