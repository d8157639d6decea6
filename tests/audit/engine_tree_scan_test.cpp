// The drift audit of many specs over one code tree: the tree is searched for every spec id in one
// walk, and each spec's findings are those of its audit alone.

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

}  // namespace
}  // namespace kesto::audit
