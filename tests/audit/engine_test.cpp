// The cheap drift checks of one spec or of all of them, against a small code tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>

#include "audit/fake_specs.hpp"
#include "kesto/audit/code_scan.hpp"
#include "kesto/audit/engine.hpp"
#include "support/test_support.hpp"

namespace kesto::audit {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class DriftEngine : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TempDir outside;
  fs::path root = dir / "repo";
  testing::FakeSpecs specs;

  void SetUp() override {
    write_file(root / "src/lockers/reserve.py", "# US-1042: reserve a locker\ndef reserve(size): ...\n");
    write_file(root / "src/lockers/release.py", "def release(code): ...\n");
    write_file(root / "src/notify/sms.ts", "// Sends the pickup code (US-1042)\n");
    write_file(root / "docs/ops.md", "Runbook for US-1042 and ADR-007.\n");
    write_file(outside / "secrets.py", "US-1042 token=abc\n");
  }

  DriftReport report(const std::string& id, const Value& meta) {
    return AuditEngine(specs, root).build_report(id, meta);
  }
};

TEST_F(DriftEngine, ImplementedWithFilesMissing) {
  const Value meta{{"kind", "story"},
                   {"lifecycle", "implemented"},
                   {"template_compliance", "full"},
                   {"related_files", "src/lockers/reserve.py, src/lockers/gone.py, src/lockers"}};
  DriftReport r = report("US-1042", meta);
  EXPECT_EQ(r.severity(), "high");
  ASSERT_GE(r.issues.size(), 1u);
  const DriftIssue& status = r.issues[0];
  EXPECT_EQ(status.type, "status");
  EXPECT_EQ(status.severity, "high");
  EXPECT_EQ(status.description,
            "Spec US-1042 is `implemented` but 2 of 3 declared files are missing from the working tree.");
  EXPECT_EQ(status.suggested_action,
            "Either ship the implementation, downgrade lifecycle to `proposed`, or update `related_files` to match the "
            "current code.");
  EXPECT_EQ(status.details.dump(), R"({"declared":["src/lockers/reserve.py","src/lockers/gone.py","src/lockers"],)"
                                   R"("missing":["src/lockers/gone.py","src/lockers"]})");
  // The undeclared mentions are under-claimed, sorted; the missing ones are never over-claimed.
  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_EQ(r.issues[1].type, "coverage_under");
  EXPECT_EQ(r.issues[1].description,
            "2 file(s) mention US-1042 but aren't listed in `related_files` (potential under-claim).");
  EXPECT_EQ(r.issues[1].suggested_action, "Add the relevant files to `related_files` for traceability.");
  EXPECT_EQ(r.issues[1].details.dump(), R"({"under_claimed":["docs/ops.md","src/notify/sms.ts"]})");
}

TEST_F(DriftEngine, ImplementedWithoutDeclaredFiles) {
  for (const Value& declared : {Value(), Value(""), Value(" , ,")}) {
    Value meta{{"kind", "story"}, {"lifecycle", "implemented"}, {"template_compliance", "full"}};
    if (!declared.is_null()) meta["related_files"] = declared;
    DriftReport r = report("US-1042", meta);
    ASSERT_EQ(r.issues.size(), 2u) << declared.dump();
    EXPECT_EQ(r.issues[0].type, "status");
    EXPECT_EQ(r.issues[0].severity, "low");
    EXPECT_EQ(r.issues[0].description,
              "Spec US-1042 is `implemented` but declares no related_files. Add at least one file reference for "
              "traceability.");
    EXPECT_EQ(r.issues[0].suggested_action, "Set `related_files: [...]` in the spec frontmatter.");
    EXPECT_EQ(r.issues[0].details, Value::object());
    EXPECT_EQ(r.issues[1].details["under_claimed"].size(), 3u);
    EXPECT_EQ(r.severity(), "medium");
  }
}

TEST_F(DriftEngine, OverClaimAndUnderClaim) {
  const Value meta{{"lifecycle", "implemented"},
                   {"related_files",
                    "src/lockers/reserve.py, src/lockers/release.py, src/lockers/release.py, "
                    "./src/notify/sms.ts, docs/ops.md"}};
  DriftReport r = report("US-1042", meta);
  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_EQ(r.issues[0].type, "coverage_over");
  EXPECT_EQ(r.issues[0].severity, "medium");
  EXPECT_EQ(r.issues[0].description,
            "2 declared file(s) for US-1042 don't mention its ID anywhere in their content (potential over-claim).");
  EXPECT_EQ(r.issues[0].suggested_action,
            "Verify the file actually implements the spec, or remove it from `related_files`.");
  EXPECT_EQ(r.issues[0].details.dump(), R"({"over_claimed":["src/lockers/release.py","src/lockers/release.py"]})");
  // "./src/notify/sms.ts" exists but is not the scan's path for it.
  EXPECT_EQ(r.issues[1].details.dump(), R"({"under_claimed":["src/notify/sms.ts"]})");
  EXPECT_EQ(r.template_compliance, "n/a");
  EXPECT_EQ(r.kind, "");
}

TEST_F(DriftEngine, DeclaredFilesOutsideTheRootCountAsMissing) {
  const std::string escaping = (outside / "secrets.py").string();
  const Value meta{{"lifecycle", "implemented"},
                   {"related_files", "src/lockers/reserve.py, " + escaping + ", ../" +
                                         fs::relative(outside / "secrets.py", root).string()}};
  DriftReport r = report("US-1042", meta);
  ASSERT_FALSE(r.issues.empty());
  EXPECT_EQ(r.issues[0].description,
            "Spec US-1042 is `implemented` but 2 of 3 declared files are missing from the working tree.");
  for (const auto& issue : r.issues) EXPECT_NE(issue.type, "coverage_over");
}

TEST_F(DriftEngine, OtherLifecyclesGetOnlyTheTemplateCheck) {
  for (const char* lifecycle : {"proposed", "as-is", "superseded", "Implemented", ""}) {
    DriftReport r = report("US-1042", Value{{"lifecycle", lifecycle}, {"related_files", "gone.py"}});
    EXPECT_TRUE(r.issues.empty()) << lifecycle;
    EXPECT_EQ(r.severity(), "none");
  }
  // A proposed spec whose code is already present: nothing but the template check speaks.
  DriftReport r = report("US-1042", Value{{"lifecycle", "proposed"}, {"template_compliance", "partial"}});
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].type, "template");
}

TEST_F(DriftEngine, TemplateFindingsPerKind) {
  struct Case {
    Value meta;
    std::string severity;  // "" for no finding
    std::string description;
    std::string action;
  };
  const std::vector<Case> cases = {
      {Value{{"template_compliance", "full"}}, "", "", ""},
      {Value{{"template_compliance", "n/a"}}, "", "", ""},
      {Value{{"template_compliance", ""}}, "", "", ""},
      {Value::object(), "", "", ""},
      {Value{{"kind", "story"}, {"template_compliance", "partial"}}, "low",
       "Spec X-1 is `partial` against the canonical `story` template.",
       "Run `kesto-admin new-spec story --id X-1 --title ...` to inspect the canonical structure, then backfill the "
       "missing sections."},
      {Value{{"kind", "adr"}, {"template_compliance", "non-compliant"}}, "medium",
       "Spec X-1 is `non-compliant` against the canonical `adr` template.",
       "Run `kesto-admin new-spec adr --id X-1 --title ...` to inspect the canonical structure, then backfill the "
       "missing sections."},
      {Value{{"template_compliance", "Full"}}, "medium", "Spec X-1 is `Full` against the canonical `spec` template.",
       "Run `kesto-admin new-spec story --id X-1 --title ...` to inspect the canonical structure, then backfill the "
       "missing sections."},
      {Value{{"kind", ""}, {"template_compliance", "partial"}}, "low",
       "Spec X-1 is `partial` against the canonical `` template.",
       "Run `kesto-admin new-spec story --id X-1 --title ...` to inspect the canonical structure, then backfill the "
       "missing sections."},
  };
  AuditEngine engine(specs, root);
  for (const auto& c : cases) {
    auto issues = engine.check_template_drift("X-1", c.meta);
    if (c.severity.empty()) {
      EXPECT_TRUE(issues.empty()) << c.meta.dump();
      continue;
    }
    ASSERT_EQ(issues.size(), 1u) << c.meta.dump();
    EXPECT_EQ(issues[0].severity, c.severity);
    EXPECT_EQ(issues[0].description, c.description);
    EXPECT_EQ(issues[0].suggested_action, c.action);
    EXPECT_EQ(issues[0].details, Value::object());
  }
}

TEST_F(DriftEngine, AuditAllGroupsFiltersAndKeepsFirstChunkOrder) {
  specs.add("ADR-007", Value{{"kind", "adr"}, {"lifecycle", "proposed"}, {"template_compliance", "full"}});
  specs.add("US-1042", Value{{"kind", "story"}, {"lifecycle", ""}, {"template_compliance", "full"}});
  specs.add("US-1042", Value{{"lifecycle", "implemented"}, {"related_files", "src/lockers/reserve.py"}}, 1);
  specs.hits.emplace_back("US-2001::chunk-0000", "", "orphan chunk", 0.5,
                          Value{{"lifecycle", "implemented"}, {"related_files", "src/gone.py"}});
  specs.hits.emplace_back("", "", "nothing", 0.1, Value{{"lifecycle", "implemented"}});
  AuditEngine engine(specs, root);

  auto all = engine.audit_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].spec_id, "ADR-007");
  EXPECT_EQ(all[1].spec_id, "US-1042");
  EXPECT_EQ(all[1].lifecycle, "implemented");
  EXPECT_EQ(all[2].spec_id, "US-2001");
  EXPECT_EQ(specs.questions.back(), (std::pair<std::string, int>{"*", 10000}));

  auto implemented = engine.audit_all(std::string("implemented"));
  ASSERT_EQ(implemented.size(), 2u);
  EXPECT_EQ(implemented[0].spec_id, "US-1042");
  EXPECT_EQ(implemented[1].severity(), "high");

  EXPECT_TRUE(engine.audit_all(std::string("")).empty());
  EXPECT_EQ(engine.audit_spec("US-9999"), std::nullopt);
  ASSERT_TRUE(engine.audit_spec("ADR-007"));
  EXPECT_EQ(engine.audit_spec("ADR-007")->kind, "adr");

  testing::FakeSpecs empty;
  EXPECT_TRUE(AuditEngine(empty, root).audit_all().empty());
}

TEST_F(DriftEngine, MissingCodeRoot) {
  AuditEngine engine(specs, dir / "no-such-tree");
  DriftReport r = engine.build_report("US-1042", Value{{"lifecycle", "implemented"}, {"related_files", "a.py"}});
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].severity, "high");
}

}  // namespace
}  // namespace kesto::audit

// The drift audit of many specs over one code tree: the tree is searched for every spec id in one
// walk, and each spec's findings are those of its audit alone.
namespace kesto::audit {
namespace {
namespace tree_scan_tests {

namespace fs = std::filesystem;
using testing::write_file;

class SharedTreeScan : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path root = dir / "locker-service";
  testing::FakeSpecs specs;

  void SetUp() override {
    write_file(root / "src/lockers/reserve.py", "# US-1042: reserve a locker, sized as ADR-007 decides\n");
    write_file(root / "src/lockers/release.py", "# Fixes BUG-2291: release after US-1042 pickup\n");
    write_file(root / "src/lockers/US-10420.py", "# US-10420 is another story\n");
    write_file(root / "src/notify/sms.ts", "// Código de recogida enviado al cliente — US-1042\n");
    write_file(root / "docs/adr/ADR-007.md", "# ADR-007 — Locker sizes\nImplements US-1042; BUG-2291 followed.\n");
    // Bytes that are no UTF-8 are dropped before the search.
    write_file(root / "assets/fixtures.json", std::string("\x00\xff\xfe"
                                                          "BUG-2291\x00\x01",
                                                          13));
    write_file(root / "node_modules/lockers/index.js", "US-1042 ADR-007 BUG-2291");
    write_file(root / "notes.txt", "US-1042 ADR-007 BUG-2291");
    ASSERT_EQ(::mkfifo((root / "src/lockers/queue.py").c_str(), 0600), 0);

    specs.add("US-1042", Value{{"kind", "story"},
                               {"lifecycle", "implemented"},
                               {"template_compliance", "full"},
                               {"related_files", "src/lockers/reserve.py, docs/adr/ADR-007.md"}});
    specs.add("ADR-007", Value{{"kind", "adr"},
                               {"lifecycle", "implemented"},
                               {"template_compliance", "partial"},
                               {"related_files", "docs/adr/ADR-007.md"}});
    specs.add("US-1042", Value{{"title", "Reserve a locker"}}, 1);
    specs.add("BUG-2291", Value{{"kind", "bug"},
                                {"lifecycle", "implemented"},
                                {"template_compliance", "full"},
                                {"related_files", "src/lockers/reserve.py, src/lockers/queue.py"}});
    specs.add("US-1043", Value{{"kind", "story"},
                               {"lifecycle", "proposed"},
                               {"template_compliance", "full"},
                               {"related_files", "src/lockers/release.py"}});
  }

  static std::string details_of(const DriftReport& report, const std::string& type) {
    for (const auto& issue : report.issues) {
      if (issue.type == type) return issue.details.dump();
    }
    return "";
  }
};

TEST_F(SharedTreeScan, EverySpecIsReportedAsItsOwnAuditReportsIt) {
  const AuditEngine engine(specs, root);
  const auto reports = engine.audit_all();
  ASSERT_EQ(reports.size(), 4u);
  const std::vector<std::string> order{"US-1042", "ADR-007", "BUG-2291", "US-1043"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(reports[i].spec_id, order[i]);
    const auto alone = engine.audit_spec(order[i]);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(reports[i].to_value().dump(), alone->to_value().dump());
  }

  EXPECT_EQ(details_of(reports[0], "coverage_under"),
            R"({"under_claimed":["src/lockers/release.py","src/notify/sms.ts"]})");
  EXPECT_EQ(details_of(reports[0], "coverage_over"), "");
  EXPECT_EQ(details_of(reports[1], "coverage_under"), R"({"under_claimed":["src/lockers/reserve.py"]})");
  EXPECT_EQ(details_of(reports[1], "template"), "{}");
  // The pipe is declared but is no regular file: missing, and never read.
  EXPECT_EQ(details_of(reports[2], "status"),
            R"({"declared":["src/lockers/reserve.py","src/lockers/queue.py"],"missing":["src/lockers/queue.py"]})");
  EXPECT_EQ(details_of(reports[2], "coverage_over"), R"({"over_claimed":["src/lockers/reserve.py"]})");
  EXPECT_EQ(details_of(reports[2], "coverage_under"),
            R"({"under_claimed":["assets/fixtures.json","docs/adr/ADR-007.md","src/lockers/release.py"]})");
  EXPECT_TRUE(reports[3].issues.empty());

  const auto implemented = engine.audit_all(std::string("implemented"));
  ASSERT_EQ(implemented.size(), 3u);
  for (std::size_t i = 0; i < implemented.size(); ++i) {
    EXPECT_EQ(implemented[i].to_value().dump(), reports[i].to_value().dump());
  }
}

TEST_F(SharedTreeScan, OneWalkFindsWhatEachIdsOwnScanFinds) {
  const std::vector<std::string> ids{"US-1042", "BUG-2291", "ADR-007", "US-1042", "US-9999", "US-10420"};
  const auto found = scan_codebase_for_ids(root, ids);
  ASSERT_EQ(found.size(), 5u);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(found.at(id), scan_codebase_for_id(root, id));
  }
  std::vector<std::string> bug = found.at("BUG-2291");
  std::sort(bug.begin(), bug.end());
  EXPECT_EQ(bug, (std::vector<std::string>{"assets/fixtures.json", "docs/adr/ADR-007.md", "src/lockers/release.py"}));
  EXPECT_TRUE(found.at("US-9999").empty());
  EXPECT_EQ(found.at("US-10420"), (std::vector<std::string>{"src/lockers/US-10420.py"}));

  const auto nothing = scan_codebase_for_ids(root / "missing", {"US-1042", "ADR-007"});
  ASSERT_EQ(nothing.size(), 2u);
  EXPECT_TRUE(nothing.at("US-1042").empty());
  EXPECT_TRUE(nothing.at("ADR-007").empty());
  EXPECT_TRUE(scan_codebase_for_ids(root, {}).empty());
}

}  // namespace tree_scan_tests
}  // namespace
}  // namespace kesto::audit
