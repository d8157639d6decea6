#pragma once

// The deep audit: a language model asked, once per implemented specification, whether the code
// in the files the specification declares behaves as the specification says. The record is read
// back from the specs axis as the cheap audit reads it; the declared files are read under the
// code root with a per-file character budget; the prompt is the shipped instruction text
// "drift_audit.prompt.md", a line of three dashes and a payload of the spec's acceptance
// sections, test scenarios and file excerpts; the model's verdict becomes at most one "behavior"
// finding, ready to be added to the spec's cheap report.
//
// Declared files are held inside the code root (resolve_under_root): an entry that is absolute
// or leads out of the root is skipped and its text never reaches a model.
//
// An engine is immutable once built; it holds no file, connection or child process between
// calls. Calls block on one pipeline query, the file reads and at most one model call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto/audit/drift.hpp"
#include "kesto/core/protocols.hpp"

namespace kesto::audit {

// Characters of each declared file that reach the prompt when nothing else is said.
inline constexpr std::int64_t DEFAULT_FILE_BUDGET = 6000;
// The least budget KESTO_AUDIT_FILE_BUDGET may set.
inline constexpr std::int64_t MIN_ENV_FILE_BUDGET = 500;
// Characters of a divergence's evidence kept in a finding.
inline constexpr std::size_t EVIDENCE_LIMIT = 1000;

// "none", "low", "medium", "high" and "low", "medium", "high".
const std::vector<std::string>& valid_severities();
const std::vector<std::string>& valid_confidences();

// The suggested action of every deep-audit finding.
extern const char* const BEHAVIOR_ACTION;

// The allowed word that a text value is after trimming and lower-casing; `default_value` for
// anything else (no value, a non-text value, a text matching no word).
std::string coerce_enum(const Value& value, const std::vector<std::string>& allowed, const std::string& default_value);

// KESTO_AUDIT_FILE_BUDGET from the process environment: a whole decimal integer (sign and
// surrounding blanks allowed), at least MIN_ENV_FILE_BUDGET; DEFAULT_FILE_BUDGET when unset,
// empty or not such an integer.
std::int64_t read_env_budget();

// Declared path as written, with the text read from it, in declaration order.
using FileExcerpts = std::vector<std::pair<std::string, std::string>>;

class DeepAuditEngine {
 public:
  // `code_root` is made absolute with links resolved (it need not exist). Without a runner a
  // CopilotRunner is built now from its environment (its ValueError passes through). The prompt
  // file is read now (FileNotFoundError or UnicodeDecodeError pass through). Without a budget
  // read_env_budget() decides; a given one is used as it is.
  DeepAuditEngine(RagPipeline& pipeline, const std::filesystem::path& code_root,
                  std::shared_ptr<const LlmRunner> runner = nullptr,
                  std::optional<std::int64_t> file_budget = std::nullopt);

  // Whether the runner can be used now; no model call. The runner's errors pass through.
  bool is_available() const;

  // The deep audit of one spec: empty when it is not found, its lifecycle is not exactly
  // "implemented", none of its declared files is readable, the model call fails (logged as a
  // warning), the reply holds no JSON object (logged), or the verdict reports no drift;
  // otherwise one "behavior" finding. Pipeline errors and runner errors other than
  // CopilotRunnerError pass through.
  std::vector<DriftIssue> audit_spec(const std::string& spec_id) const;

  // As audit_spec, for a spec found already, from its merged record (merge_spec_metadata of its
  // hits): the pipeline is not asked again.
  std::vector<DriftIssue> audit_record(const std::string& spec_id, const Value& meta) const;

  // The readable declared files held inside the code root: CR LF and lone CR read as LF,
  // undecodable bytes dropped, a text longer than the budget cut to it and followed by
  // "\n\n[... truncated; original size N chars]". A path declared twice gives one entry.
  FileExcerpts read_files(const std::vector<std::string>& declared) const;

  // The prompt: the instruction text, "\n---\n", "SPEC ID: " and the id, the non-empty acceptance
  // and scenario sections of `meta` in their fixed order, "\n## Code excerpts\n" and one fenced
  // piece per excerpt, joined by line feeds.
  std::string build_prompt(const std::string& spec_id, const Value& meta, const FileExcerpts& files) const;

  // The finding a verdict map gives: none for severity "none" (or no valid severity); a
  // low-confidence "medium" is reported as "low" (a logged line says so).
  static std::vector<DriftIssue> build_issues(const std::string& spec_id, const Value& record);

  std::int64_t file_budget() const { return file_budget_; }
  const std::filesystem::path& code_root() const { return code_root_; }
  const LlmRunner& runner() const { return *runner_; }

 private:
  RagPipeline& pipeline_;
  std::filesystem::path code_root_;
  std::shared_ptr<const LlmRunner> runner_;
  std::string system_prompt_;
  std::int64_t file_budget_;
};

}  // namespace kesto::audit
