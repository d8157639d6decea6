#include "kesto/audit/summary.hpp"

#include <algorithm>

#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::audit {

namespace {

std::string marker(const std::string& severity) {
  if (severity == "low") return "- ";
  if (severity == "medium") return "> ";
  if (severity == "high") return "! ";
  return "  ";
}

std::string member(const Value& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : str(*it);
}

}  // namespace

int summary_rank(const std::string& severity) {
  if (severity == "high") return 0;
  if (severity == "medium") return 1;
  if (severity == "low") return 2;
  if (severity == "none") return 3;
  return 4;
}

void print_human(std::ostream& out, const Value& report_map, const std::vector<DriftReport>& reports) {
  out << "Audit: project=" << member(report_map, "project") << " (id=" << member(report_map, "project_id")
      << ") env=" << member(report_map, "environment") << "\n";
  out << "Code root: " << member(report_map, "code_root") << "\n";
  out << "Specs audited: " << member(report_map, "total_specs_audited")
      << " \u00b7 with drift: " << member(report_map, "specs_with_drift") << "\n";
  out << std::string(70, '-') << "\n";
  if (reports.empty()) {
    out << "(no specs matched)\n";
    return;
  }
  std::vector<const DriftReport*> sorted;
  for (const auto& report : reports) sorted.push_back(&report);
  std::stable_sort(sorted.begin(), sorted.end(), [](const DriftReport* a, const DriftReport* b) {
    const int ra = summary_rank(a->severity());
    const int rb = summary_rank(b->severity());
    if (ra != rb) return ra < rb;
    return text::decode(a->spec_id) < text::decode(b->spec_id);
  });
  for (const DriftReport* report : sorted) {
    out << marker(report->severity()) << text::ljust(report->spec_id, 14) << " [" << text::ljust(report->severity(), 6)
        << "] " << text::ljust(report->kind, 8) << " lifecycle=" << text::ljust(report->lifecycle, 14)
        << " template=" << report->template_compliance << "\n";
    for (const auto& issue : report->issues) out << "    [" << issue.type << "] " << issue.description << "\n";
  }
}

}  // namespace kesto::audit
