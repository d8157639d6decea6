#pragma once

// The cheap, deterministic drift audit: each specification record read back from the specs axis
// is held against the code tree with three checks that need no language model.
//  - status: an "implemented" spec declares no related_files, or declares files that are not
//    in the code tree;
//  - coverage: declared files that do not mention the spec id (over-claim), files of the tree
//    that mention it but are not declared (under-claim);
//  - template: the template compliance computed at ingestion is "partial" or worse.
//
// Declared files are held inside the code root (resolve_under_root): an entry that is absolute
// or leads out of the root by ".." or a link counts as missing and is never read.
//
// The engine writes nothing and keeps nothing between calls; it only queries the pipeline it is
// given, which the caller keeps alive. Calls on one engine do not interfere.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kesto/audit/code_scan.hpp"
#include "kesto/audit/drift.hpp"
#include "kesto/core/protocols.hpp"

namespace kesto::audit {

class AuditEngine {
 public:
  // `code_root` is made absolute with links resolved; a root that does not exist is accepted
  // (every declared file is then missing).
  // `limits` bound every read of the code tree (size cap, skipped folders, the caller's stop).
  AuditEngine(RagPipeline& pipeline, const std::filesystem::path& code_root, ScanLimits limits = {});

  // The report of one spec, or no value when no stored spec with that id is found among the
  // best 10 hits of a query for it. Pipeline and file-system errors pass through.
  std::optional<DriftReport> audit_spec(const std::string& spec_id) const;

  // One report per spec among the first 10000 hits of the query "*", in the order of their first
  // chunk; with a lifecycle, only the specs whose merged lifecycle equals it exactly. The code
  // tree is walked and read at most once per call, whatever the number of specs.
  std::vector<DriftReport> audit_all(const std::optional<std::string>& lifecycle = std::nullopt) const;

  // The report of one spec from its merged metadata: the status, coverage and template findings
  // in this order, and their worst severity. `mentioning`: the files of the tree that mention the
  // id, already found (scan_codebase_for_ids); null: the tree is scanned for it now.
  DriftReport build_report(const std::string& spec_id, const Value& meta,
                           const std::vector<std::string>* mentioning = nullptr) const;

  std::vector<DriftIssue> check_status_drift(const std::string& spec_id, const Value& meta) const;
  // `mentioning` as for build_report.
  std::vector<DriftIssue> check_coverage_drift(const std::string& spec_id, const Value& meta,
                                               const std::vector<std::string>* mentioning = nullptr) const;
  std::vector<DriftIssue> check_template_drift(const std::string& spec_id, const Value& meta) const;

  const std::filesystem::path& code_root() const { return code_root_; }

 private:
  bool declared_exists(const std::string& entry) const;

  RagPipeline& pipeline_;
  std::filesystem::path code_root_;
  ScanLimits limits_;
};

// Refuses a code root whose scan would read the whole disk or a user's every file: throws
// ValueError, naming the root and `chosen_by` (the setting or the flag that gave it), when
// `code_root` resolves to "/", to the user's home directory, to "/root", to "/home" or to a
// folder directly below "/home".
void refuse_broad_code_root(const std::filesystem::path& code_root, const std::string& chosen_by = "KESTO_CODE_ROOT");

// Kesto's own folders (its home, store and staging root, as this process's environment names
// them), which no audit scan of a code tree enters. A location that cannot be told is left out.
std::vector<std::filesystem::path> kesto_owned_dirs();

}  // namespace kesto::audit
