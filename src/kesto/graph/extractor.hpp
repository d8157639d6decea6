#pragma once

// The graph extractor: the nodes and edges that the knowledge graph holds for one document.
// It always runs the deterministic pass (metadata identifiers, code references and imports);
// for work items and bugs, and only when it was given a language model, it also asks the model
// once for the relationships that the metadata does not declare, checks the answer against the
// graph vocabulary and id rules and merges it in, the deterministic side winning every overlap.

#include <functional>
#include <optional>
#include <string>

#include "kesto/core/models.hpp"
#include "kesto/core/value.hpp"
#include "kesto/graph/deterministic.hpp"

namespace kesto::graph {

// One blocking model call: the prompt in, the JSON value found in the model's answer out (no
// value when it holds none). A failed call throws; the extractor never retries it. Any
// language-model runner slots in by wrapping its run_json operation, e.g.
//   GraphExtractor extractor([runner](const std::string& p) { return runner->run_json(p); });
using JsonModelCall = std::function<std::optional<Value>(const std::string& prompt)>;

// The data package and file of the extraction prompt's instructions.
inline constexpr const char* EXTRACT_PROMPT_PACKAGE = "kesto.graph.prompts";
inline constexpr const char* EXTRACT_PROMPT_FILE = "extract.prompt.md";

class GraphExtractor {
 public:
  // Without a model call the extractor is deterministic only and reads no file. With one it
  // reads the prompt template at once; a missing or unreadable template throws the error of
  // resources::read_text and no extractor is made.
  explicit GraphExtractor(JsonModelCall model = nullptr);
  virtual ~GraphExtractor() = default;

  // The nodes and edges of one document: the deterministic slice, then (work items and bugs
  // with a model only) the model's nodes and edges whose ids and triples the deterministic
  // slice does not already hold.
  //
  // A failed model call, an answer that is no JSON object or one that cannot be read as nodes
  // and edges costs only the model's share: it is logged and the deterministic slice is
  // returned. Errors of the deterministic pass pass out unchanged.
  //
  // One extractor is used from one thread at a time; the instance itself never changes.
  virtual GraphSlice extract(const Document& doc) const;

  bool has_model() const { return static_cast<bool>(model_); }

  // The whole prompt for one document: the template, the separator line, the document's id,
  // its metadata excerpt as indented JSON and its whole text. Exposed for inspection.
  std::string build_prompt(const Document& doc) const;

 private:
  JsonModelCall model_;
  std::string prompt_template_;
};

}  // namespace kesto::graph
