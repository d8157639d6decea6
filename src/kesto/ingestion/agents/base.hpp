#pragma once

// What every language-model runner and loader shares: the runners' one error kind, the reading
// of a JSON value out of a model's free-form answer, and the interface of the language-model
// loaders. The runner interface itself, LlmRunner, lives with the other interfaces in
// kesto/core/protocols.hpp.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::agents {

// The failure of one model call, whatever the runner: one sentence naming the failure. The
// underlying error, when there is one, travels as its nested cause (std::throw_with_nested).
KESTO_ERROR_KIND(CopilotRunnerError, RuntimeError);

// The JSON value in a model's answer, or no value. The text is trimmed; the empty text gives
// nothing. Tried in order, the first parse that succeeds winning: the whole text (any value
// but null); the inside of the first fenced block "```" or "```json" (any letter case) whose
// fence lines close it; the span from the first "{" to the last "}"; the span from the first
// "[" to the last "]". Never throws. Pure; any thread.
std::optional<Value> extract_json(std::string_view text);

// Whether a model-given value counts as present: the value's truth by is_truthy. Pure.
bool is_present(const Value& value);

// A language-model loader: reads a source folder and returns the documents worth indexing,
// leaving out what the model calls noise. A failed model call skips its file; the run goes on.
class IngestionAgent {
 public:
  virtual ~IngestionAgent() = default;
  virtual std::vector<Document> ingest(const std::filesystem::path& source_dir) const = 0;
};

// Turns each file into a document with `one` (which may give none for a file to leave out), in
// the order given. A file whose model call fails (CopilotRunnerError) or that cannot be read
// (OSError, UnicodeDecodeError), or that a loader refuses (DocumentSkipped: over the document cap,
// or binary) costs only itself: a warning on `logger`, then the next file.
std::vector<Document> ingest_each(const std::vector<std::filesystem::path>& paths,
                                  const std::function<std::optional<Document>(const std::filesystem::path&)>& one,
                                  const Logger& logger);

}  // namespace kesto::agents
