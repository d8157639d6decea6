#include "kesto/server/hits.hpp"

#include <algorithm>

#include "kesto/core/log.hpp"

namespace kesto::server {

std::string graph_node_for(Axis axis, const std::string& doc_id) {
  return axis == Axis::code ? "FILE-" + doc_id : doc_id;
}

namespace {

Value related_of(GraphStore& graph, const std::string& node_id) {
  Value related = Value::array();
  try {
    auto nodes = graph.neighbors(node_id, NeighborOptions{std::nullopt, "both", 1});
    // The store promises no order; sorting by id keeps the list stable between calls.
    std::sort(nodes.begin(), nodes.end(), [](const GraphNode& a, const GraphNode& b) { return a.id() < b.id(); });
    for (const GraphNode& node : nodes) {
      if (related.size() >= max_related) break;
      related.push_back(Value{{"id", node.id()}, {"type", node.type()}, {"label", node.label()}});
    }
  } catch (const std::exception& failure) {
    get_logger("kesto.mcp_server").warning("graph expansion failed for %s \u2014 %s", node_id, failure.what());
    return Value::array();
  }
  return related;
}

}  // namespace

Value shape_hit(const Hit& hit, const Settings& settings, Axis axis, GraphStore* graph) {
  Value shaped = Value::object();
  shaped["doc_id"] = hit.doc_id();
  shaped["chunk_id"] = hit.chunk_id();
  shaped["score"] = hit.score();
  shaped["text"] = settings.wrap_untrusted ? untrusted_open + hit.text() + untrusted_close : hit.text();
  shaped["metadata"] = hit.metadata().is_object() ? hit.metadata() : Value::object();
  if (graph) shaped["related"] = related_of(*graph, graph_node_for(axis, hit.doc_id()));
  return shaped;
}

Value shape_hits(const std::vector<Hit>& hits, const Settings& settings, Axis axis, GraphStore* graph) {
  Value shaped = Value::array();
  for (const Hit& hit : hits) shaped.push_back(shape_hit(hit, settings, axis, graph));
  return shaped;
}

}  // namespace kesto::server
