#pragma once

// Compact views of graph records for assertions.

#include <string>
#include <tuple>
#include <vector>

#include "kesto/core/models.hpp"

namespace kesto::graph::testing {

using NodeView = std::tuple<std::string, std::string, std::string>;  // id, type, label
using EdgeView = std::tuple<std::string, std::string, std::string>;  // from, to, type

inline std::vector<NodeView> view(const std::vector<GraphNode>& nodes) {
  std::vector<NodeView> out;
  for (const auto& n : nodes) out.emplace_back(n.id(), n.type(), n.label());
  return out;
}

inline std::vector<EdgeView> view(const std::vector<GraphEdge>& edges) {
  std::vector<EdgeView> out;
  for (const auto& e : edges) out.emplace_back(e.from_id(), e.to_id(), e.type());
  return out;
}

inline std::vector<std::string> ids(const std::vector<GraphNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id());
  return out;
}

}  // namespace kesto::graph::testing
