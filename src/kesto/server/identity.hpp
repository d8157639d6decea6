#pragma once

// The fixed texts of kesto-server: its MCP identity, the orientation texts that kesto_info
// returns, the hint of the terminal guard, and the module constants the tools share.
// Everything here is constant and thread safe.

#include <array>
#include <string>
#include <string_view>

#include "kesto/core/axis.hpp"
#include "kesto/core/value.hpp"

namespace kesto::server {

inline constexpr std::string_view server_name = "kesto";
inline constexpr std::string_view server_version = "2.0.0";

// The instructions text MCP clients receive at initialize: six paragraphs separated by one
// empty line, no line break at the end.
const std::string& instructions();

// The product description kesto_info returns under "about".
const std::string& about_text();

// The routing guide kesto_info returns under "routing_guide": a fresh map of three lists
// ("use_graph_for", "use_vector_for", "user_override_prefixes") on every call, so a caller
// that changes it changes nothing here.
Value routing_guide();

// What the terminal guard writes to standard error: fourteen lines, each ended by a line
// feed.
const std::string& tty_usage_hint();

// The session key of calls that carry no session identity.
inline constexpr std::string_view local_session_id = "__local__";

// The bind hosts that count as loopback, compared exactly.
inline constexpr std::array<std::string_view, 4> loopback_hosts = {"127.0.0.1", "localhost", "::1", "::ffff:127.0.0.1"};

// The canonical node and edge types of the graph vocabulary; graph_stats reports others as
// non-canonical.
inline constexpr std::array<std::string_view, 8> canonical_node_types = {"Adr",  "Area",   "Bug",  "Epic",
                                                                         "File", "Person", "Spec", "WorkItem"};
inline constexpr std::array<std::string_view, 11> canonical_edge_types = {
    "affects",    "blocked_by", "blocks",    "depends_on", "derives_from", "fixes",
    "implements", "mentions",   "parent_of", "references", "touches"};

// The axes the agent-side ingest tools accept, in this order.
inline constexpr std::array<Axis, 2> ingest_path_axes = {Axis::specs, Axis::bugs};
inline constexpr int ingest_path_timeout_seconds = 3600;
inline constexpr int ingest_path_tail_lines = 12;
inline constexpr int ingest_path_tail_chars = 1500;

}  // namespace kesto::server
