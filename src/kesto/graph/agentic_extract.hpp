#pragma once

// The language-model share of graph extraction: for a work item or a bug, one model call reads
// the document's body and names the relationships its metadata does not declare; the answer is
// checked against the graph vocabulary and id rules and merged behind the deterministic nodes
// and edges, the deterministic side winning every overlap. Whatever goes wrong with the model's
// share (a failed call, no JSON, a malformed answer) costs only that share.
//
// The vocabulary rules and the model call come in as functions, so this part needs nothing but
// the shared records. All functions are pure apart from the model call and the log lines on
// "kesto.graph.extractor"; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/value.hpp"

namespace kesto::graph::agentic {

using Slice = std::pair<std::vector<GraphNode>, std::vector<GraphEdge>>;

// One blocking model call: the prompt in, the JSON value found in the answer out (no value when
// it holds none). A failed call throws.
using ModelJsonCall = std::function<std::optional<Value>(const std::string& prompt)>;

// The id and type rules of the graph vocabulary that the answer is checked against.
struct Vocabulary {
  // Whether an id has the generic id shape (no type given).
  std::function<bool(std::string_view id)> is_valid_id;
  // The canonical node type of a raw type (no value: none given).
  std::function<std::string(std::optional<std::string_view> raw)> canonicalize_type;
  // The canonical edge type of a raw relation name (no value: none given).
  std::function<std::string(std::optional<std::string_view> raw)> canonicalize_edge_type;
};

// The data package and file of the extraction instructions.
inline constexpr const char* PROMPT_PACKAGE = "kesto.graph.prompts";
inline constexpr const char* PROMPT_FILE = "extract.prompt.md";

// The only metadata keys that reach the model, in prompt order.
const std::vector<std::string>& EXCERPT_KEYS();

// Whether the document gets a model pass: its id begins with "WI-" or "BUG-" (exact case).
bool is_agentic_eligible(const Document& doc);

// JSON indented by two spaces, non-ASCII kept as it is; "{}" when it cannot be written.
std::string safe_dump(const Value& value);

// The template as loaded, then the separator line and the document: its id, the excerpt of its
// metadata (the EXCERPT_KEYS it holds with a present value) and its whole text.
std::string build_prompt(const std::string& prompt_template, const Document& doc);

// The nodes and edges of a model answer: nodes with a valid (trimmed) id, their type
// canonicalised ("Unknown" when none), label untrimmed, attrs copied when an object; edges
// whose two (trimmed) endpoints are nodes of the same answer, type canonicalised ("related_to"
// when none). Dropped items are logged at INFO. Throws TypeError for an answer that cannot be
// read as nodes and edges ("nodes" or "edges" true or a non-zero number, a type present but not
// text).
Slice parse_agent_output(const Value& data, const std::string& doc_id, const Vocabulary& vocabulary);

// The deterministic nodes and edges in their order, then each agent node whose id and each agent
// edge whose (from, to, type) triple is not taken yet.
Slice merge(const Slice& deterministic, const Slice& agent);

// The model's share merged behind `deterministic` for an eligible document; `deterministic` as
// it is for any other document or without a model. A failed call or a malformed answer logs a
// warning ("agentic extraction raised on <id>: <error>"), an answer that is no JSON object an
// INFO line ("agentic extraction returned no JSON for <id>"); both return `deterministic`.
Slice extract_with_model(const Document& doc, Slice deterministic, const std::string& prompt_template,
                         const ModelJsonCall& model, const Vocabulary& vocabulary);

}  // namespace kesto::graph::agentic
