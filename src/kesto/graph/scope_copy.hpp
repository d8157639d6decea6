#pragma once

// What one scope (an axis) holds of a graph, copied into another graph: for a rebuild that
// cannot read an axis's sources and must not lose what the graph holds of it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "kesto/graph/sqlite_store.hpp"

namespace kesto::graph {

struct ScopeCopy {
  std::int64_t nodes = 0;  // own nodes of the scope's documents added
  std::int64_t edges = 0;  // edges those documents declared, added
};

// Copies into `to` every own node of `scope` of the graph database `from_db` (a file a
// writable store made), every edge the scope's documents declared with its record of
// declarers, and each endpoint of those edges that `to` lacks, as a placeholder. What `to`
// holds already wins: nothing of it is replaced. One transaction of `to`; `from_db` is only
// read. Nodes whose owner is not on record are of no scope and are not copied; an edge is
// copied only between nodes `to` then holds. Returns how many own nodes and edges were added.
// Throws GraphDbError.
ScopeCopy copy_scope(SqliteGraphStore& to, const std::filesystem::path& from_db, const std::string& scope);

}  // namespace kesto::graph
