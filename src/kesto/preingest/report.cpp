#include "kesto/preingest/report.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "kesto/core/text.hpp"

namespace kesto::preingest {

namespace {

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string name_of(const std::filesystem::path& p) {
  return p.filename().string();
}

std::set<std::string> reviewed_srcs(const StagingReport& r) {
  std::set<std::string> out;
  for (const auto& rr : r.review_results) out.insert(rr.file_result.src.string());
  return out;
}

std::string review_line(const ReviewResult& rr) {
  return "  - " + name_of(rr.file_result.src) + "  (confidence " + two_decimals(rr.file_result.confidence) +
         " \u2192 " + two_decimals(rr.new_confidence) + ")";
}

}  // namespace

std::size_t StagingReport::total() const {
  return results.size();
}

std::size_t StagingReport::passed() const {
  std::size_t n = 0;
  for (const auto& r : results) n += (r.ok && !r.flagged()) ? 1 : 0;
  return n;
}

std::size_t StagingReport::flagged() const {
  std::size_t n = 0;
  for (const auto& r : results) n += r.flagged() ? 1 : 0;
  return n;
}

std::size_t StagingReport::repaired() const {
  std::size_t n = 0;
  for (const auto& rr : review_results) n += rr.repaired ? 1 : 0;
  return n;
}

std::size_t StagingReport::still_flagged() const {
  const auto reviewed = reviewed_srcs(*this);
  std::size_t n = 0;
  for (const auto& r : results) n += (r.flagged() && !reviewed.count(r.src.string())) ? 1 : 0;
  for (const auto& rr : review_results) n += rr.repaired ? 0 : 1;
  return n;
}

bool StagingReport::has_issues() const {
  if (!errors.empty()) return true;
  if (!review_results.empty()) return still_flagged() > 0;
  return flagged() > 0;
}

std::string StagingReport::render() const {
  const bool reviewed = !review_results.empty();
  const std::size_t flagged_count = reviewed ? still_flagged() : flagged();
  const std::size_t repaired_count = reviewed ? repaired() : 0;
  const auto reviewed_set = reviewed_srcs(*this);

  std::vector<std::string> lines;
  lines.push_back("## Pre-ingest conversion report");
  lines.push_back("- Source : " + source_dir.string());
  lines.push_back("- Staging: " + staging_dir.string());
  // Every file the run met: converted, skipped or failed, so that the figures after it add up.
  const std::size_t met = total() + skipped.size() + errors.size();
  std::string totals = "- Total  : " + std::to_string(met) + " file(s)  |  OK: " + std::to_string(passed());
  if (reviewed) totals += "  |  Repaired: " + std::to_string(repaired_count);
  totals += "  |  Flagged: " + std::to_string(flagged_count) + "  |  Skipped: " + std::to_string(skipped.size()) +
            "  |  Errors: " + std::to_string(errors.size());
  lines.push_back(totals);

  if (reviewed && repaired_count != 0) {
    lines.push_back("\n### Repaired by LLM review gate");
    for (const auto& rr : review_results) {
      if (rr.repaired) lines.push_back(review_line(rr));
    }
  }
  if (flagged_count != 0) {
    lines.push_back("\n### Still flagged (review before ingest)");
    for (const auto& r : results) {
      if (!r.flagged() || reviewed_set.count(r.src.string())) continue;
      std::string detail = r.warnings.empty() ? std::string("low confidence") : text::join(r.warnings, ", ");
      lines.push_back("  - " + name_of(r.src) + "  (confidence=" + two_decimals(r.confidence) + ")  " + detail);
    }
    for (const auto& rr : review_results) {
      if (rr.repaired) continue;
      std::string line = review_line(rr);
      if (rr.error && !rr.error->empty()) line += " \u2014 " + *rr.error;
      lines.push_back(line);
    }
  }
  if (!errors.empty()) {
    lines.push_back("\n### Errors (could not convert)");
    for (const auto& [path, message] : errors) lines.push_back("  - " + name_of(path) + ": " + message);
  }
  // One section per reason, the plain skips (extension, excluded folder) first, each reason in
  // the order its first file was skipped.
  std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> skip_sections{{"unsupported extension", {}}};
  for (const auto& p : skipped) {
    auto reason = skip_reasons.find(p);
    const std::string& why = reason == skip_reasons.end() ? skip_sections.front().first : reason->second;
    auto section =
        std::find_if(skip_sections.begin(), skip_sections.end(), [&](const auto& entry) { return entry.first == why; });
    if (section == skip_sections.end()) section = skip_sections.insert(skip_sections.end(), {why, {}});
    section->second.push_back(p);
  }
  for (const auto& [why, paths] : skip_sections) {
    if (paths.empty()) continue;
    lines.push_back("\n### Skipped (" + std::to_string(paths.size()) + " file(s) \u2014 " + why + ")");
    for (const auto& p : paths) lines.push_back("  - " + name_of(p));
  }
  lines.push_back(std::string("\n**") +
                  (has_issues() ? "\u26a0\ufe0f  Review required before ingest" : "\u2705 Ready to ingest") + "**");
  return text::join(lines, "\n");
}

}  // namespace kesto::preingest
