#include "kesto/audit/drift.hpp"

#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::audit {

int severity_rank(const std::string& severity) {
  if (severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  return 0;
}

Value DriftIssue::to_value() const {
  Value out = Value::object();
  out["type"] = type;
  out["severity"] = severity;
  out["description"] = description;
  out["suggested_action"] = suggested_action;
  out["details"] = details.is_null() ? Value::object() : details;
  return out;
}

Severity DriftReport::severity() const {
  return worst_severity(issues);
}

Value DriftReport::to_value() const {
  Value out = Value::object();
  out["spec_id"] = spec_id;
  out["kind"] = kind;
  out["lifecycle"] = lifecycle;
  out["template_compliance"] = template_compliance;
  out["severity"] = severity();
  out["has_drift"] = has_drift();
  Value list = Value::array();
  for (const auto& issue : issues) list.push_back(issue.to_value());
  out["issues"] = std::move(list);
  return out;
}

Severity worst_severity(const std::vector<DriftIssue>& issues) {
  if (issues.empty()) return "none";
  const DriftIssue* worst = &issues.front();
  for (const auto& issue : issues) {
    if (severity_rank(issue.severity) > severity_rank(worst->severity)) worst = &issue;
  }
  return worst->severity;
}

bool is_empty_value(const Value& value) {
  return !is_truthy(value);
}

std::vector<Hit> fetch_hits_by_id(RagPipeline& pipeline, const std::string& spec_id) {
  QueryResult result = pipeline.query(spec_id, SearchOptions{10});
  std::vector<Hit> kept;
  for (const auto& hit : result.hits()) {
    if (hit.doc_id() == spec_id) kept.push_back(hit);
  }
  return kept;
}

Value merge_spec_metadata(const std::vector<Hit>& hits) {
  Value merged = Value::object();
  for (const auto& hit : hits) {
    const Value& metadata = hit.metadata();
    if (!metadata.is_object()) continue;
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
      auto found = merged.find(it.key());
      if (found == merged.end()) {
        merged[it.key()] = it.value();
      } else if (is_empty_value(*found) && !is_empty_value(it.value())) {
        *found = it.value();
      }
    }
  }
  return merged;
}

std::optional<Value> spec_record(RagPipeline& pipeline, const std::string& spec_id) {
  const auto hits = fetch_hits_by_id(pipeline, spec_id);
  if (hits.empty()) return std::nullopt;
  return merge_spec_metadata(hits);
}

std::string spec_id_from_chunk(const std::string& chunk_id) {
  const auto at = chunk_id.find("::chunk-");
  return at == std::string::npos ? chunk_id : chunk_id.substr(0, at);
}

std::vector<std::string> parse_csv(const Value& value) {
  std::vector<std::string> items;
  if (is_empty_value(value)) return items;
  if (value.is_array()) {
    for (const auto& item : value) {
      std::string trimmed = text::strip(str(item));
      if (!trimmed.empty()) items.push_back(std::move(trimmed));
    }
    return items;
  }
  const std::string whole = str(value);
  std::size_t start = 0;
  for (;;) {
    const auto comma = whole.find(',', start);
    std::string piece =
        text::strip(whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) items.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace kesto::audit
