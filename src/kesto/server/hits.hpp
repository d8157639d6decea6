#pragma once

// How retrieved hits reach an agent: each hit as a map of its ids, score, text and metadata,
// the text wrapped as untrusted content when the settings ask for it, and, on request, the
// hit's one-hop graph neighbourhood as a compact "related" list.

#include <string>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"

namespace kesto::server {

inline constexpr const char* untrusted_open = "<<<UNTRUSTED_CONTENT>>>\n";
inline constexpr const char* untrusted_close = "\n<<<END_UNTRUSTED_CONTENT>>>";
// The most neighbours one hit's "related" list holds.
inline constexpr std::size_t max_related = 8;

// The graph node of a hit's document on an axis: "FILE-" and the document id on the code
// axis, the document id itself elsewhere.
std::string graph_node_for(Axis axis, const std::string& doc_id);

// {"doc_id", "chunk_id", "score", "text", "metadata"}; the text between untrusted_open and
// untrusted_close when settings.wrap_untrusted is on. With a graph, "related" follows: up to
// max_related one-hop neighbours of the hit's document node as {"id", "type", "label"} (empty
// when the node is unknown or the graph fails, which is logged and never fails the call).
Value shape_hit(const Hit& hit, const Settings& settings, Axis axis, GraphStore* graph = nullptr);

// shape_hit of each hit, in order, as a list.
Value shape_hits(const std::vector<Hit>& hits, const Settings& settings, Axis axis, GraphStore* graph = nullptr);

}  // namespace kesto::server
