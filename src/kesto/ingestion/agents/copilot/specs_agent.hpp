#pragma once

// The language-model spec loader: every Markdown file of a spec folder goes, with the
// instructions of the data file "specs.prompt.md", to a language model, which answers one JSON
// record per file: the spec's structured metadata, its cross-references and whether the file is
// worth indexing at all. Each indexable file becomes one spec document; noise yields nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/ingestion/agents/base.hpp"
#include "kesto/ingestion/corpus_walk.hpp"

namespace kesto::ingestion {

// The data package of the loaders' prompt files.
inline constexpr const char* AGENT_PROMPTS_PACKAGE = "kesto.ingestion.agents.copilot.prompts";

// The twelve template-section keys, in metadata order.
const std::vector<std::string>& TEMPLATE_SECTION_KEYS();

// The regular files named "*.md" (case-sensitive) below `root` at any depth, hidden ones
// included, in component order ("a/z.md" before "a-b.md"). Folder links are not followed.
std::vector<std::filesystem::path> iter_markdown(const std::filesystem::path& root);

class CopilotSpecsAgent : public IngestionAgent {
 public:
  // Without a runner, a CopilotRunner with its environment defaults. Reads the prompt file now.
  // Throws the CopilotRunner constructor's error, or resources::read_text's error for a missing
  // prompt file.
  explicit CopilotSpecsAgent(std::shared_ptr<const LlmRunner> runner = nullptr);

  // One spec document per indexable Markdown file under `source_dir`, in listing order; one
  // model call per file. Throws FileNotFoundError "specs source not found: <source_dir>" when
  // it is no folder. A failed model call, a file that cannot be read as UTF-8 text, an answer
  // without a JSON object and a file the model calls noise each skip that file with a log line;
  // errors of other kinds end the run.
  std::vector<Document> ingest(const std::filesystem::path& source_dir) const override;

  // The document of one listed file, or no value when it yields none. Throws the runner's
  // CopilotRunnerError and the file's read errors.
  std::optional<Document> process_one(const std::filesystem::path& path, const std::filesystem::path& root) const;

  // The instructions, a separator line, "FILE: <rel_path>" and the text in a markdown fence.
  std::string build_prompt(const std::string& rel_path, const std::string& body) const;

  // The indexed text: header lines for the title (with the id), the epic and the related bug and
  // ADR ids that the record gives, a blank line, the body; the body alone without headers.
  static std::string render_indexed_text(const std::string& doc_id, const Value& record, const std::string& body);

 private:
  std::shared_ptr<const LlmRunner> runner_;
  std::string system_prompt_;
};

// A model-given list joined with ", ": each item in its text form; a single text counts as one
// item; an absent or empty value gives "".
std::string join_items(const Value& value);

}  // namespace kesto::ingestion
