#pragma once

// The human-readable drift summary that `kesto-audit drift` prints when it writes no report
// file: a three-line header with the scope and counts, a rule of dashes, then one line per
// audited spec, worst first, each followed by one line per finding. Pure formatting; any thread.

#include <ostream>
#include <string>
#include <vector>

#include "kesto/audit/drift.hpp"

namespace kesto::audit {

// The sort rank of a severity in the summary: high 0, medium 1, low 2, none 3, any other 4.
int summary_rank(const std::string& severity);

// Writes the summary of the report map (its "project", "project_id", "environment",
// "code_root", "total_specs_audited" and "specs_with_drift" members) and the reports, sorted by
// (rank, spec id by code point), stably. Every line ends with a line feed.
void print_human(std::ostream& out, const Value& report_map, const std::vector<DriftReport>& reports);

}  // namespace kesto::audit
