#include "kesto/graph/ingest.hpp"

#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "kesto/core/log.hpp"

namespace kesto::graph {

namespace {

const Logger& logger() {
  static const Logger log = get_logger("kesto.graph.ingest");
  return log;
}

std::size_t info_score(const GraphNode& node) {
  return (node.label().empty() ? 0 : 1) + (node.attrs().is_object() ? node.attrs().size() : 0);
}

std::vector<GraphNode> dedupe_nodes(std::vector<GraphNode> nodes) {
  std::vector<GraphNode> chosen;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& node : nodes) {
    auto [it, inserted] = position.emplace(node.id(), chosen.size());
    if (inserted) {
      chosen.push_back(std::move(node));
    } else if (info_score(node) > info_score(chosen[it->second])) {
      chosen[it->second] = std::move(node);
    }
  }
  return chosen;
}

std::vector<GraphEdge> dedupe_edges(std::vector<GraphEdge> edges) {
  std::vector<GraphEdge> kept;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (auto& edge : edges) {
    if (seen.emplace(edge.from_id(), edge.to_id(), edge.type()).second) kept.push_back(std::move(edge));
  }
  return kept;
}

}  // namespace

Value GraphIngestSummary::to_value() const {
  Value v = Value::object();
  v["docs"] = docs;
  v["nodes"] = nodes;
  v["edges"] = edges;
  v["failed"] = failed;
  return v;
}

GraphIngestSummary ingest_into_graph(GraphStore& graph, const GraphExtractor& extractor,
                                     const std::vector<Document>& documents) {
  GraphIngestSummary summary;
  if (documents.empty()) return summary;
  summary.docs = static_cast<std::int64_t>(documents.size());

  std::vector<GraphNode> all_nodes;
  std::vector<GraphEdge> all_edges;
  for (const auto& doc : documents) {
    GraphSlice slice;
    try {
      slice = extractor.extract(doc);
    } catch (const std::exception& e) {
      logger().warning("graph extraction failed for %s: %s", doc.id(), e.what());
      ++summary.failed;
      continue;
    }
    for (auto& n : slice.first) all_nodes.push_back(std::move(n));
    for (auto& e : slice.second) all_edges.push_back(std::move(e));
  }

  std::vector<GraphNode> nodes = dedupe_nodes(std::move(all_nodes));
  std::vector<GraphEdge> edges = dedupe_edges(std::move(all_edges));
  if (!nodes.empty()) graph.upsert_nodes(nodes);
  if (!edges.empty()) graph.upsert_edges(edges);
  summary.nodes = static_cast<std::int64_t>(nodes.size());
  summary.edges = static_cast<std::int64_t>(edges.size());
  return summary;
}

}  // namespace kesto::graph
