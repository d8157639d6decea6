#include "kesto/audit/engine.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "kesto/audit/code_scan.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"

namespace kesto::audit {

namespace stdfs = std::filesystem;

namespace {

// The text of a metadata entry, `fallback` when absent or empty.
std::string text_of(const Value& meta, const char* key, const std::string& fallback = {}) {
  auto it = meta.find(key);
  if (it == meta.end() || is_empty_value(*it)) return fallback;
  return str(*it);
}

bool is_implemented(const Value& meta) {
  auto it = meta.find("lifecycle");
  return it != meta.end() && it->is_string() && it->get<std::string>() == "implemented";
}

Value text_list(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

void refuse_broad_code_root(const stdfs::path& code_root, const std::string& chosen_by) {
  const stdfs::path root = paths::resolve_links_or_normal(code_root);
  std::vector<stdfs::path> homes{"/root", "/home"};
  try {
    homes.push_back(paths::resolve_links_or_normal(paths::user_home()));
  } catch (const std::exception&) {
    // No home to tell: the fixed ones still hold.
  }
  const bool broad = root == root.root_path() || root.parent_path() == "/home" ||
                     std::find(homes.begin(), homes.end(), root) != homes.end();
  if (!broad) return;
  throw ValueError(
      "The code root " + root.string() + " is " +
      (root == root.root_path() ? std::string("the root of the file system") : std::string("a home directory")) +
      "; the audit scans only a project's working tree. " +
      (chosen_by.starts_with("--") ? "Give " + chosen_by + " the folder of the code to audit."
                                   : "Set " + chosen_by + " to the folder of the code to audit."));
}

std::vector<stdfs::path> kesto_owned_dirs() {
  std::vector<stdfs::path> dirs;
  const std::function<stdfs::path()> locations[] = {paths::kesto_home, paths::persist_dir,
                                                    [] { return paths::staging_root(); }};
  for (const auto& locate : locations) {
    try {
      dirs.push_back(locate());
    } catch (const std::exception&) {
      // An unknown location cannot lie in the tree either.
    }
  }
  return dirs;
}

AuditEngine::AuditEngine(RagPipeline& pipeline, const stdfs::path& code_root, ScanLimits limits)
    : pipeline_(pipeline), code_root_(paths::resolve_links_or_normal(code_root)), limits_(std::move(limits)) {}

std::optional<DriftReport> AuditEngine::audit_spec(const std::string& spec_id) const {
  const auto record = spec_record(pipeline_, spec_id);
  if (!record) return std::nullopt;
  return build_report(spec_id, *record);
}

std::vector<DriftReport> AuditEngine::audit_all(const std::optional<std::string>& lifecycle) const {
  const QueryResult result = pipeline_.query("*", SearchOptions{10000});
  std::vector<std::string> order;
  std::vector<std::vector<Hit>> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (const auto& hit : result.hits()) {
    const std::string id = hit.doc_id().empty() ? spec_id_from_chunk(hit.chunk_id()) : hit.doc_id();
    if (id.empty()) continue;
    auto [at, added] = group_of.try_emplace(id, order.size());
    if (added) {
      order.push_back(id);
      groups.emplace_back();
    }
    groups[at->second].push_back(hit);
  }
  std::vector<std::pair<std::string, Value>> audited;
  std::vector<std::string> implemented;
  for (std::size_t i = 0; i < order.size(); ++i) {
    Value meta = merge_spec_metadata(groups[i]);
    if (lifecycle) {
      auto it = meta.find("lifecycle");
      if (it == meta.end() || !it->is_string() || it->get<std::string>() != *lifecycle) continue;
    }
    if (is_implemented(meta)) implemented.push_back(order[i]);
    audited.emplace_back(order[i], std::move(meta));
  }
  // The code tree is walked and read once for the whole run, and only when a spec needs it.
  const auto mentions = implemented.empty() ? std::map<std::string, std::vector<std::string>>{}
                                            : scan_codebase_for_ids(code_root_, implemented, limits_);
  std::vector<DriftReport> reports;
  for (const auto& [spec_id, meta] : audited) {
    auto it = mentions.find(spec_id);
    reports.push_back(build_report(spec_id, meta, it == mentions.end() ? nullptr : &it->second));
  }
  return reports;
}

DriftReport AuditEngine::build_report(const std::string& spec_id, const Value& meta,
                                      const std::vector<std::string>* mentioning) const {
  std::vector<DriftIssue> issues = check_status_drift(spec_id, meta);
  for (auto& issue : check_coverage_drift(spec_id, meta, mentioning)) issues.push_back(std::move(issue));
  for (auto& issue : check_template_drift(spec_id, meta)) issues.push_back(std::move(issue));
  DriftReport report;
  report.spec_id = spec_id;
  report.kind = text_of(meta, "kind");
  report.lifecycle = text_of(meta, "lifecycle");
  report.template_compliance = text_of(meta, "template_compliance", "n/a");
  report.issues = std::move(issues);
  return report;
}

bool AuditEngine::declared_exists(const std::string& entry) const {
  auto resolved = resolve_under_root(code_root_, entry);
  std::error_code ec;
  return resolved && stdfs::is_regular_file(*resolved, ec);
}

std::vector<DriftIssue> AuditEngine::check_status_drift(const std::string& spec_id, const Value& meta) const {
  if (!is_implemented(meta)) return {};
  const auto declared = parse_csv(meta.value("related_files", Value()));
  if (declared.empty()) {
    return {DriftIssue{"status", "low",
                       "Spec " + spec_id +
                           " is `implemented` but declares no related_files. Add at least one file reference for "
                           "traceability.",
                       "Set `related_files: [...]` in the spec frontmatter.", Value::object()}};
  }
  std::vector<std::string> missing;
  for (const auto& entry : declared) {
    if (!declared_exists(entry)) missing.push_back(entry);
  }
  if (missing.empty()) return {};
  Value details = Value::object();
  details["declared"] = text_list(declared);
  details["missing"] = text_list(missing);
  return {DriftIssue{"status", "high",
                     "Spec " + spec_id + " is `implemented` but " + std::to_string(missing.size()) + " of " +
                         std::to_string(declared.size()) + " declared files are missing from the working tree.",
                     "Either ship the implementation, downgrade lifecycle to `proposed`, or update `related_files` to "
                     "match the current code.",
                     std::move(details)}};
}

std::vector<DriftIssue> AuditEngine::check_coverage_drift(const std::string& spec_id, const Value& meta,
                                                          const std::vector<std::string>* mentioning) const {
  if (!is_implemented(meta)) return {};
  const auto declared = parse_csv(meta.value("related_files", Value()));
  std::vector<std::string> over_claimed;
  for (const auto& entry : declared) {
    auto resolved = resolve_under_root(code_root_, entry);
    std::error_code ec;
    if (!resolved || !stdfs::is_regular_file(*resolved, ec)) continue;
    if (!file_references_id(*resolved, spec_id, limits_)) over_claimed.push_back(entry);
  }
  const std::set<std::string> declared_set(declared.begin(), declared.end());
  std::set<std::string> under;
  std::vector<std::string> scanned;
  if (!mentioning) {
    scanned = scan_codebase_for_id(code_root_, spec_id, limits_);
    mentioning = &scanned;
  }
  for (const auto& path : *mentioning) {
    if (!declared_set.count(path)) under.insert(path);
  }
  std::vector<DriftIssue> issues;
  if (!over_claimed.empty()) {
    Value details = Value::object();
    details["over_claimed"] = text_list(over_claimed);
    issues.push_back(DriftIssue{"coverage_over", "medium",
                                std::to_string(over_claimed.size()) + " declared file(s) for " + spec_id +
                                    " don't mention its ID anywhere in their content (potential over-claim).",
                                "Verify the file actually implements the spec, or remove it from `related_files`.",
                                std::move(details)});
  }
  if (!under.empty()) {
    Value details = Value::object();
    details["under_claimed"] = text_list(std::vector<std::string>(under.begin(), under.end()));
    issues.push_back(DriftIssue{"coverage_under", "medium",
                                std::to_string(under.size()) + " file(s) mention " + spec_id +
                                    " but aren't listed in `related_files` (potential under-claim).",
                                "Add the relevant files to `related_files` for traceability.", std::move(details)});
  }
  return issues;
}

std::vector<DriftIssue> AuditEngine::check_template_drift(const std::string& spec_id, const Value& meta) const {
  const std::string compliance = text_of(meta, "template_compliance", "n/a");
  if (compliance == "full" || compliance == "n/a") return {};
  const std::string severity = compliance == "partial" ? "low" : "medium";
  auto kind_it = meta.find("kind");
  const std::string kind_named = kind_it == meta.end() ? "spec" : str(*kind_it);
  const std::string kind_command = text_of(meta, "kind", "story");
  return {
      DriftIssue{"template", severity,
                 "Spec " + spec_id + " is `" + compliance + "` against the canonical `" + kind_named + "` template.",
                 "Run `kesto-admin new-spec " + kind_command + " --id " + spec_id +
                     " --title ...` to inspect the canonical structure, then backfill the missing sections.",
                 Value::object()}};
}

}  // namespace kesto::audit
