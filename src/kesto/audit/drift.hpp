#pragma once

// The records of the spec audit: one finding about one specification (DriftIssue) and the drift
// state of one specification with its findings (DriftReport), the severity scale and the rule
// that names the severity of a list of findings, and the read-back of one specification record
// from the chunks the specs axis holds of it. The maps of these records leave the system in the
// audit command line's JSON report and as the results of the server's audit tools.
//
// The records are plain values. A report's severity is always that of its findings, however
// they were added. Everything here is pure or only queries the pipeline; any thread.

#include <optional>
#include <string>
#include <vector>

#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::audit {

// A severity: "none", "low", "medium" or "high". The records accept any text.
using Severity = std::string;

// The rank of a severity: none 0, low 1, medium 2, high 3; any other text 0.
int severity_rank(const std::string& severity);

struct DriftIssue {
  std::string type;  // "status", "coverage_over", "coverage_under", "template", "behavior"
  Severity severity;
  std::string description;
  std::string suggested_action;
  Value details = Value::object();  // the evidence, owned by the finding

  // {"type", "severity", "description", "suggested_action", "details"}, in this order; a copy.
  Value to_value() const;
  friend bool operator==(const DriftIssue&, const DriftIssue&) = default;
};

struct DriftReport {
  std::string spec_id;
  std::string kind;
  std::string lifecycle;
  std::string template_compliance;
  std::vector<DriftIssue> issues{};  // in the order found, owned by the report

  // worst_severity of the findings: "none" without any.
  Severity severity() const;
  // Whether the report holds at least one finding, even one of severity "none".
  bool has_drift() const { return !issues.empty(); }
  // {"spec_id", "kind", "lifecycle", "template_compliance", "severity", "has_drift", "issues"},
  // in this order, the findings as their maps in list order.
  Value to_value() const;
  friend bool operator==(const DriftReport&, const DriftReport&) = default;
};

// "none" for no findings; else the severity text of the first finding of the highest rank.
Severity worst_severity(const std::vector<DriftIssue>& issues);

// "Empty" in the audit's sense: no value, the empty text, zero, false, an empty list or map.
bool is_empty_value(const Value& value);

// The chunks of one specification: of the best 10 hits of a pipeline query whose question is
// the id, those whose document id equals it exactly, in rank order. A search, not an exact
// fetch: a spec whose chunks rank below ten others is not seen. Pipeline errors pass through.
std::vector<Hit> fetch_hits_by_id(RagPipeline& pipeline, const std::string& spec_id);

// The metadata of the hits merged in hit order: a key keeps its first value unless that one is
// empty and a later hit offers a non-empty one.
Value merge_spec_metadata(const std::vector<Hit>& hits);

// The merged metadata of one specification's chunks (fetch_hits_by_id, merge_spec_metadata), or
// no value when the pipeline finds none.
std::optional<Value> spec_record(RagPipeline& pipeline, const std::string& spec_id);

// The spec id a chunk id belongs to: the text before the first "::chunk-", else the whole id.
std::string spec_id_from_chunk(const std::string& chunk_id);

// A list-valued metadata entry as its items: empty for an empty value; a list's items in their
// text form; any other value's text form split at ",". Items are trimmed, empty ones dropped,
// duplicates kept.
std::vector<std::string> parse_csv(const Value& value);

}  // namespace kesto::audit
