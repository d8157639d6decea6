#pragma once

// The deterministic share of graph extraction: the nodes and edges that follow from the
// identifiers a loader already wrote into a document's metadata, and for source files from the
// canonical ids named in the code and from its relative imports. No language model is involved;
// the same document always yields the same nodes and edges in the same order.

#include <string>
#include <utility>
#include <vector>

#include "kesto/core/models.hpp"

namespace kesto::graph {

// The nodes and edges extracted from one document, in the order they were made. Neither list is
// deduplicated: one id or one (from_id, to_id, type) triple may occur several times.
using GraphSlice = std::pair<std::vector<GraphNode>, std::vector<GraphEdge>>;

// The graph slice of one document.
//
// A document whose metadata "kind" is "code" is a source file: it gives its "FILE-<id>" node
// (labelled with the file name, attrs "language", "path" and "loc" as present), a
// "references" edge to each canonical id its text names (WI-, BUG-, ADR-, EPIC-, PBI-, US-, OP-,
// FC-, HC-, ID-, RA-, SID-, NFR-) and, for TypeScript, JavaScript and Python sources, a
// "depends_on" edge to each file it imports by a relative import (one candidate path per
// import, computed from paths alone and never looked up).
//
// Any other document gives its own node first (type inferred from its id, label "title",
// attrs the non-empty values of state, lifecycle, kind, area_path, iteration_path, severity,
// priority, classification, work_item_type, devops_url), then a placeholder node and an edge
// for each entity its metadata names: parent_id ("parent_of" from the parent), epic, the
// related_adrs, related_bugs, related_specs and related_pr lists ("references"), blocks,
// blocked_by, files_touched ("touches") and the people assigned_to and resolved_by ("affects"
// from the person, with attrs {"role": ...}). List values are split at commas and whitespace.
// A document whose id implies no node type gives nothing (logged at INFO).
//
// Missing, empty or malformed values are skipped; nothing is thrown for any flat metadata value
// or any source text. Pure; any thread.
GraphSlice extract_deterministic(const Document& doc);

// The id of the node that stands for the document itself: "FILE-" followed by the document id
// for a source file (metadata "kind" "code"), else the document id. Every other node of the
// document's slice is a placeholder for an entity the document only names.
std::string document_node_id(const Document& doc);

}  // namespace kesto::graph
