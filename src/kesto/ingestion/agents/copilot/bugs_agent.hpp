#pragma once

// The language-model bug loader: every resolved-bug JSON file of a folder goes, with the
// instructions of the data file "bugs.prompt.md", to a language model, which answers the bug
// as a clean record of the bug-file shape (id, title, symptom, root cause, fix summary, tags,
// touched files, ...) and whether it is worth remembering. Each such bug becomes one bug
// document with the same text layout and the same thirteen metadata keys as the deterministic
// bug loader makes: kind, bug_id, title, severity, epic, status, related_spec, related_adr,
// related_pr, files_touched, pattern_tags, resolved, resolved_by.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/ingestion/agents/base.hpp"

namespace kesto::ingestion {

// The regular files named "*.json" (case-sensitive) below `root` at any depth, in component
// order.
std::vector<std::filesystem::path> iter_json_files(const std::filesystem::path& root);

class CopilotBugsAgent : public IngestionAgent {
 public:
  // Without a runner, a CopilotRunner with its environment defaults. Reads the prompt file now;
  // errors as CopilotSpecsAgent.
  explicit CopilotBugsAgent(std::shared_ptr<const LlmRunner> runner = nullptr);

  // One bug document per bug the model keeps, in listing order; one model call per file.
  // Throws FileNotFoundError "bugs source not found: <source_dir>" when it is no folder. Skips
  // as CopilotSpecsAgent does.
  std::vector<Document> ingest(const std::filesystem::path& source_dir) const override;

  std::optional<Document> process_one(const std::filesystem::path& path, const std::filesystem::path& root) const;

  std::string build_prompt(const std::string& rel_path, const std::string& content) const;

  // The bug document of a record: the model's values over those of the file's own record
  // (`source`, an object or null), the id falling back to `file_stem`.
  static Document document_from(const Value& record, const Value& source, const std::string& file_stem);

 private:
  std::shared_ptr<const LlmRunner> runner_;
  std::string system_prompt_;
};

}  // namespace kesto::ingestion
