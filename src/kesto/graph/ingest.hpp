#pragma once

// The batch ingest of the knowledge graph: one batch of documents through the graph extractor,
// deduplicated across the batch, then written to a graph store, all nodes first, then all
// edges.

#include <cstdint>
#include <string>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"
#include "kesto/graph/extractor.hpp"

namespace kesto::graph {

// The four counts of one batch.
struct GraphIngestSummary {
  std::int64_t docs = 0;    // documents passed in, failed ones included
  std::int64_t nodes = 0;   // deduplicated nodes handed to the store
  std::int64_t edges = 0;   // deduplicated edges handed to the store (the store may skip some)
  std::int64_t failed = 0;  // documents whose extraction threw

  // {"docs": ..., "nodes": ..., "edges": ..., "failed": ...} in this order.
  Value to_value() const;
  friend bool operator==(const GraphIngestSummary&, const GraphIngestSummary&) = default;
};

// Extracts every document in order, then hands the batch to the store in one upsert_declared
// call under `scope` (the axis label of the documents): one node per id, each marked as a
// document's own node (the one with the document's document_node_id) or a placeholder, and one
// edge per (from_id, to_id, type) with the own-node ids of the documents that declared it. An
// empty batch touches neither the extractor nor the store; a batch that yields no node and no
// edge does not touch the store.
//
// Of the nodes sharing an id a document's own node beats a placeholder; within either kind the
// one with the most information wins (node_information), the earliest on a tie, at the place of
// the id's first occurrence. The first edge of a triple wins.
//
// A document whose extraction throws is logged ("graph extraction failed for %s: %s"), counted
// in "failed" and contributes nothing; the batch goes on. Errors of the store are not caught.
//
// Runs on the caller's thread; the store serialises its own writes.
GraphIngestSummary ingest_into_graph(GraphStore& graph, const GraphExtractor& extractor,
                                     const std::vector<Document>& documents, const std::string& scope = "");

}  // namespace kesto::graph
