#include "kesto/audit/deep.hpp"

#include <algorithm>

#include "kesto/audit/code_scan.hpp"
#include "kesto/audit/engine.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/core/text.hpp"
#include "kesto/llm/copilot_runner.hpp"
#include "kesto/llm/model_output.hpp"

namespace kesto::audit {

namespace {

const Logger& logger() {
  static const Logger log = get_logger("kesto.audit_deep");
  return log;
}

// The first `count` characters of a text, or all of it.
std::string first_chars(const std::string& value, std::size_t count) {
  std::u32string points = text::decode(value);
  if (points.size() <= count) return value;
  points.resize(count);
  return text::encode(points);
}

std::string text_form(const Value& value) {
  return is_empty_value(value) ? std::string() : str(value);
}

std::string member_text(const Value& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : text_form(*it);
}

}  // namespace

const char* const BEHAVIOR_ACTION =
    "Inspect the cited evidence; if the divergence is intentional, update the spec's acceptance_summary / criteria "
    "to match. Otherwise patch the code to honor the spec.";

const std::vector<std::string>& valid_severities() {
  static const std::vector<std::string> words{"none", "low", "medium", "high"};
  return words;
}

const std::vector<std::string>& valid_confidences() {
  static const std::vector<std::string> words{"low", "medium", "high"};
  return words;
}

std::string coerce_enum(const Value& value, const std::vector<std::string>& allowed, const std::string& default_value) {
  if (!value.is_string()) return default_value;
  const std::string word = text::lower(text::strip(value.get<std::string>()));
  if (std::find(allowed.begin(), allowed.end(), word) != allowed.end()) return word;
  return default_value;
}

std::int64_t read_env_budget() {
  return env_int("KESTO_AUDIT_FILE_BUDGET", DEFAULT_FILE_BUDGET, MIN_ENV_FILE_BUDGET);
}

DeepAuditEngine::DeepAuditEngine(RagPipeline& pipeline, const std::filesystem::path& code_root,
                                 std::shared_ptr<const LlmRunner> runner, std::optional<std::int64_t> file_budget)
    : pipeline_(pipeline), code_root_(paths::resolve_links_or_normal(code_root)) {
  runner_ = runner ? std::move(runner) : std::make_shared<llm::CopilotRunner>();
  system_prompt_ = resources::read_text("kesto.audit_prompts", "drift_audit.prompt.md");
  file_budget_ = file_budget ? *file_budget : read_env_budget();
}

bool DeepAuditEngine::is_available() const {
  return runner_->is_available();
}

FileExcerpts DeepAuditEngine::read_files(const std::vector<std::string>& declared) const {
  FileExcerpts files;
  const std::size_t budget = file_budget_ > 0 ? static_cast<std::size_t>(file_budget_) : 0;
  for (const auto& entry : declared) {
    if (std::any_of(files.begin(), files.end(), [&](const auto& file) { return file.first == entry; })) continue;
    auto resolved = resolve_under_root(code_root_, entry);
    if (!resolved) continue;
    auto content = read_text_lossy(*resolved, code_root_);
    if (!content) continue;
    std::string body = text::normalize_newlines(*content);
    const std::size_t length = text::length(body);
    if (length > budget) {
      body = first_chars(body, budget) + "\n\n[... truncated; original size " + std::to_string(length) + " chars]";
    }
    files.emplace_back(entry, std::move(body));
  }
  return files;
}

std::string DeepAuditEngine::build_prompt(const std::string& spec_id, const Value& meta,
                                          const FileExcerpts& files) const {
  std::vector<std::string> pieces{system_prompt_, "\n---\n", "SPEC ID: " + spec_id};
  auto section = [&](const char* key) -> std::optional<std::string> {
    auto it = meta.find(key);
    if (it == meta.end() || is_empty_value(*it)) return std::nullopt;
    return str(*it);
  };
  if (auto summary = section("acceptance_summary")) pieces.push_back("\n## Acceptance Summary\n" + *summary);
  if (auto criteria = section("acceptance_criteria")) pieces.push_back("\n## Acceptance Criteria\n" + *criteria);
  const std::pair<const char*, const char*> scenarios[] = {{"test_scenarios_happy", "Happy path"},
                                                           {"test_scenarios_error", "Error path"},
                                                           {"test_scenarios_edge", "Edge case"}};
  for (const auto& [key, label] : scenarios) {
    if (auto body = section(key)) {
      pieces.push_back(std::string("\n## Test Scenario \u2014 ") + label + "\n```gherkin\n" + *body + "\n```");
    }
  }
  pieces.push_back("\n## Code excerpts\n");
  for (const auto& [path, body] : files) pieces.push_back("\n### " + path + "\n```\n" + body + "\n```");
  return text::join(pieces, "\n");
}

std::vector<DriftIssue> DeepAuditEngine::build_issues(const std::string& spec_id, const Value& record) {
  const Value none;
  auto field = [&](const char* key) -> const Value& {
    auto it = record.find(key);
    return it == record.end() ? none : *it;
  };
  std::string severity = coerce_enum(field("severity"), valid_severities(), "none");
  const std::string confidence = coerce_enum(field("confidence"), valid_confidences(), "low");
  const bool aligned = record.contains("aligned") ? is_truthy(field("aligned")) : true;
  const std::string summary = is_empty_value(field("summary")) ? std::string() : text::strip(str(field("summary")));
  if (severity == "none") return {};
  if (confidence == "low" && (severity == "low" || severity == "medium")) {
    logger().info("Low-confidence deep audit for %s; reporting at lowered severity.", spec_id);
    severity = "low";
  }
  Value divergences = Value::array();
  if (field("divergences").is_array()) {
    for (const auto& item : field("divergences")) {
      if (!item.is_object()) continue;
      Value divergence = Value::object();
      divergence["file"] = member_text(item, "file");
      divergence["description"] = member_text(item, "description");
      divergence["evidence"] = first_chars(member_text(item, "evidence"), EVIDENCE_LIMIT);
      divergences.push_back(std::move(divergence));
    }
  }
  Value details = Value::object();
  details["confidence"] = confidence;
  details["aligned"] = aligned;
  details["divergences"] = std::move(divergences);
  const std::string description =
      summary.empty() ? "Deep audit reports " + severity + " behavior drift for " + spec_id + "." : summary;
  return {DriftIssue{"behavior", severity, description, BEHAVIOR_ACTION, std::move(details)}};
}

std::vector<DriftIssue> DeepAuditEngine::audit_spec(const std::string& spec_id) const {
  const auto record = spec_record(pipeline_, spec_id);
  if (!record) return {};
  return audit_record(spec_id, *record);
}

std::vector<DriftIssue> DeepAuditEngine::audit_record(const std::string& spec_id, const Value& meta) const {
  auto lifecycle = meta.find("lifecycle");
  if (lifecycle == meta.end() || !lifecycle->is_string() || lifecycle->get<std::string>() != "implemented") return {};
  const FileExcerpts files = read_files(parse_csv(meta.value("related_files", Value())));
  if (files.empty()) return {};
  const std::string prompt = build_prompt(spec_id, meta, files);
  std::optional<Value> reply;
  try {
    reply = runner_->run_json(prompt);
  } catch (const llm::CopilotRunnerError& failure) {
    logger().warning("Copilot CLI failed during deep audit of %s: %s", spec_id, failure.what());
    return {};
  }
  if (!reply || !reply->is_object()) {
    logger().info("Deep audit of %s returned non-JSON; skipping.", spec_id);
    return {};
  }
  return build_issues(spec_id, *reply);
}

}  // namespace kesto::audit
