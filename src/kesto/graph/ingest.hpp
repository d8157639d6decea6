#pragma once

// The batch ingest of the knowledge graph: one batch of documents through the graph extractor,
// deduplicated across the batch, then written to a graph store, all nodes first, then all
// edges.

#include <cstdint>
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

// Extracts every document in order, then writes the batch: one upsert_nodes call with one node
// per id and, after it, one upsert_edges call with one edge per (from_id, to_id, type); either
// call is left out when its list is empty, and an empty batch touches neither the extractor nor
// the store.
//
// Of the nodes sharing an id the one with the most information wins (1 for a label, plus one
// per attribute), the earliest on a tie, at the place of the id's first occurrence; the first
// edge of a triple wins.
//
// A document whose extraction throws is logged ("graph extraction failed for %s: %s"), counted
// in "failed" and contributes nothing; the batch goes on. Errors of the store are not caught:
// one from upsert_nodes leaves nothing written, one from upsert_edges leaves the nodes written.
//
// Runs on the caller's thread; the store serialises its own writes.
GraphIngestSummary ingest_into_graph(GraphStore& graph, const GraphExtractor& extractor,
                                     const std::vector<Document>& documents);

}  // namespace kesto::graph
