#pragma once

// The graph hooks of an ingest: what the documents of an axis declare goes into the project's
// graph, what vanished documents declared goes out, and which document ids make graph nodes at
// all. The command line and the maintenance commands reach the graph layer only through these.
//
// Messages are log lines of the "kesto" logger. Runs on the caller's thread.

#include <string>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/models.hpp"
#include "kesto/graph/ingest.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::system {

// Reasoning effort of the graph extraction runner.
inline constexpr const char* GRAPH_RUNNER_EFFORT = "low";

// The axis's name is the scope of what its documents declare (code documents are graphed as
// "FILE-" + id, deterministically only). Both do nothing when the graph is off or absent or
// nothing is given, and never throw an ordinary error: a failure is logged ("Graph step failed
// for %s: %s" / "Graph prune failed for %s: %s") and swallowed. Pruning takes back only what
// the given documents of that axis declared, so links that other documents declared survive.
void maybe_ingest_graph(const KestoSystem& system, const Settings& settings, const std::vector<Document>& docs,
                        Axis axis);
void maybe_prune_graph(const KestoSystem& system, const Settings& settings, const std::vector<std::string>& doc_ids,
                       Axis axis);

// The graph step of maybe_ingest_graph for a caller that must know whether it worked (a
// rebuild): the same extraction, summary line and skips, but an error of the graph store
// passes out instead of being logged and swallowed. Returns the batch's summary (all zero when
// nothing was fed).
graph::GraphIngestSummary feed_graph(const KestoSystem& system, const Settings& settings,
                                     const std::vector<Document>& docs, Axis axis);

// Whether a document of `axis` with this id becomes a node of the graph: every code file does;
// a prose document when its id names a node type (a canonical id such as ADR-003).
bool makes_graph_node(const std::string& doc_id, Axis axis);

}  // namespace kesto::system
