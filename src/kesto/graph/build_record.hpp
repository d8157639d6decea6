#pragma once

// The graph's own record of which axes it was fed in full: table `graph_feeds` (scope, the
// number of documents handed over, when) in the graph database. A rebuild records every axis
// it fed; an ingest that fed an axis's whole folder records that axis. With it a graph that
// lacks an axis (emptied, replaced, or left by a build that never finished) is told from one
// whose documents of that axis simply yield no node.
//
// Runs on the caller's thread over the store's connection of that thread. Errors of the
// database reach the caller as GraphDbError.

#include <cstdint>
#include <string>

#include "kesto/graph/sqlite_store.hpp"

namespace kesto::graph {

// Records that every document of `scope` was handed to the graph (`documents` of them),
// replacing an earlier record of the scope. Needs a writable store.
void record_full_feed(SqliteGraphStore& store, const std::string& scope, std::int64_t documents);

// Whether the graph holds nothing of `scope`: no own node of a document of that scope (nodes
// without a recorded owner count for every scope) and no record of a full feed of it.
bool lacks_scope(SqliteGraphStore& store, const std::string& scope);

}  // namespace kesto::graph
