#pragma once

// The vocabulary of the knowledge graph and its id rules: the canonical node and edge types,
// the folding of raw type names (aliases, case, separators) into that vocabulary, the id shape
// of each node type and the node type that an id's prefix implies. Every extractor passes its
// types and ids through here before anything reaches a graph store.
//
// A raw type outside the vocabulary is never rejected: it is brought into the same shape as the
// canonical ones (PascalCase node types, snake_case edge types) and kept; the graph statistics
// report it as non-canonical.
//
// All functions are pure, never throw on any text and may be called from any thread at once.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kesto/core/value.hpp"

namespace kesto::graph {

// "WorkItem", "Spec", "Bug", "Adr", "File", "Person", "Epic", "Area".
const std::set<std::string>& canonical_node_types();

// "parent_of", "mentions", "blocks", "blocked_by", "implements", "fixes", "touches",
// "references", "affects", "depends_on", "derives_from".
const std::set<std::string>& canonical_edge_types();

// The node type of a raw type name: an alias of the vocabulary ("task", "Product Backlog Item",
// "user_story", ...) gives its canonical type; any other name its pieces (split at whitespace,
// "_" and "-") each capitalised and joined ("pull request" -> "PullRequest"). No value, an
// empty text or a text of separators only gives "Unknown". Never empty.
std::string canonicalize_type(std::optional<std::string_view> raw);

// The edge type of a raw relation name: trimmed, lower-cased, every run of whitespace and "-"
// made one "_"; an alias ("Depends On", "requires", "child of", ...) gives its canonical type,
// any other key is returned as it is. No value, an empty or a blank text gives "related_to".
// The endpoints of an edge are never swapped: "child_of" names the type "parent_of" only.
std::string canonicalize_edge_type(std::optional<std::string_view> raw);

// Exact, case-sensitive membership in the canonical sets.
bool is_canonical_type(std::string_view type);
bool is_canonical_edge(std::string_view type);

// Whether the whole id has the shape of `type`'s id pattern ("WI-" and digits for "WorkItem",
// "ADR-"/"EPIC-" and digits in any letter case, capitals, digits and dashes for "Spec", ...).
// Without a type, or for a type with no pattern of its own ("Unknown", a non-canonical type),
// the generic shape applies: a capital letter, further capitals, digits or "_", a dash and at
// least one more character. An empty id is never valid.
bool is_valid_id(std::string_view node_id, std::optional<std::string_view> type = std::nullopt);
// The same for a JSON value; a value that is not text is never a valid id.
bool is_valid_id(const Value& node_id, std::optional<std::string_view> type = std::nullopt);

// The canonical node type that the id's beginning implies ("WI-" a work item, "BUG-" a bug,
// "ADR-", "EPIC-", "FILE-", "PERSON-", "AREA-", in exact case), else "Spec" for a capital
// letter followed by one to five capitals or digits and a dash, else no value. Only the
// beginning is examined; ask is_valid_id to check the whole id.
std::optional<std::string> infer_type_from_id(std::string_view node_id);

}  // namespace kesto::graph
