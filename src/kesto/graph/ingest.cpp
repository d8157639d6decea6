#include "kesto/graph/ingest.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "kesto/core/log.hpp"
#include "kesto/graph/deterministic.hpp"

namespace kesto::graph {

namespace {

Logger logger() {
  return get_logger("kesto.graph.ingest");
}

// Of the entries for one id a document's own node beats a placeholder, and within either kind
// the one that tells strictly more wins; the winner keeps the id's first place. Placeholders meet
// the stored nodes by the same rule, so a batch split into several leaves the same nodes.
std::vector<DeclaredNode> dedupe_nodes(std::vector<DeclaredNode> nodes) {
  std::vector<DeclaredNode> chosen;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& entry : nodes) {
    auto [it, inserted] = position.emplace(entry.node.id(), chosen.size());
    if (inserted) {
      chosen.push_back(std::move(entry));
      continue;
    }
    DeclaredNode& held = chosen[it->second];
    const bool promotes = held.placeholder && !entry.placeholder;
    const bool richer =
        held.placeholder == entry.placeholder && node_information(entry.node) > node_information(held.node);
    if (promotes || richer) held = std::move(entry);
  }
  return chosen;
}

// The first edge of a triple wins; the declarers of all its occurrences are kept.
std::vector<DeclaredEdge> dedupe_edges(std::vector<DeclaredEdge> edges) {
  std::vector<DeclaredEdge> kept;
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> position;
  for (auto& entry : edges) {
    const GraphEdge& e = entry.edge;
    auto [it, inserted] = position.emplace(std::make_tuple(e.from_id(), e.to_id(), e.type()), kept.size());
    if (inserted) {
      kept.push_back(std::move(entry));
      continue;
    }
    auto& declared_by = kept[it->second].declared_by;
    for (auto& origin : entry.declared_by) {
      if (std::find(declared_by.begin(), declared_by.end(), origin) == declared_by.end()) {
        declared_by.push_back(std::move(origin));
      }
    }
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
                                     const std::vector<Document>& documents, const std::string& scope) {
  GraphIngestSummary summary;
  if (documents.empty()) return summary;
  summary.docs = static_cast<std::int64_t>(documents.size());

  std::vector<DeclaredNode> all_nodes;
  std::vector<DeclaredEdge> all_edges;
  for (const auto& doc : documents) {
    GraphSlice slice;
    try {
      slice = extractor.extract(doc);
    } catch (const std::exception& e) {
      logger().warning("graph extraction failed for %s: %s", doc.id(), e.what());
      ++summary.failed;
      continue;
    }
    const std::string own_id = document_node_id(doc);
    for (auto& n : slice.first) {
      const bool placeholder = n.id() != own_id;
      all_nodes.push_back(DeclaredNode{std::move(n), placeholder});
    }
    for (auto& e : slice.second) all_edges.push_back(DeclaredEdge{std::move(e), {own_id}});
  }

  std::vector<DeclaredNode> nodes = dedupe_nodes(std::move(all_nodes));
  std::vector<DeclaredEdge> edges = dedupe_edges(std::move(all_edges));
  if (!nodes.empty() || !edges.empty()) graph.upsert_declared(scope, nodes, edges);
  summary.nodes = static_cast<std::int64_t>(nodes.size());
  summary.edges = static_cast<std::int64_t>(edges.size());
  return summary;
}

}  // namespace kesto::graph
