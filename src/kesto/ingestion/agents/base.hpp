#pragma once

// What the language-model loaders share: the interface of a loader and the one way a loader
// walks its files, so that a failed model call costs only its file. The runners they drive live
// in kesto/llm/.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"
#include "kesto/llm/model_output.hpp"

namespace kesto::ingestion {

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

}  // namespace kesto::ingestion
