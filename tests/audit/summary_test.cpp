// The printed drift summary, byte for byte.

#include <gtest/gtest.h>

#include <sstream>

#include "kesto/audit/summary.hpp"

namespace kesto::audit {
namespace {

Value header(int total, int with_drift) {
  return Value{{"project", "shop"},
               {"project_id", "001"},
               {"environment", "dev"},
               {"code_root", "/srv/shop"},
               {"lifecycle_filter", nullptr},
               {"spec_filter", nullptr},
               {"total_specs_audited", total},
               {"specs_with_drift", with_drift},
               {"reports", Value::array()}};
}

std::string printed(const Value& map, const std::vector<DriftReport>& reports) {
  std::ostringstream out;
  print_human(out, map, reports);
  return out.str();
}

const std::string kRule(70, '-');

TEST(DriftSummary, HeaderSortedReportsAndFindings) {
  std::vector<DriftReport> reports{
      {"ABC-9", "story", "proposed", "full"},
      {"ABC-10", "adr", "proposed", "partial", {{"template", "low", "template finding", "x"}}},
      {"ABC-2",
       "story",
       "implemented",
       "full",
       {{"status", "high", "declared files missing", "x"},
        {"coverage_under", "medium", "undeclared files mention the id", "x"}}},
  };
  EXPECT_EQ(printed(header(3, 2), reports),
            "Audit: project=shop (id=001) env=dev\n"
            "Code root: /srv/shop\n"
            "Specs audited: 3 \u00b7 with drift: 2\n" +
                kRule +
                "\n"
                "! ABC-2          [high  ] story    lifecycle=implemented    template=full\n"
                "    [status] declared files missing\n"
                "    [coverage_under] undeclared files mention the id\n"
                "- ABC-10         [low   ] adr      lifecycle=proposed       template=partial\n"
                "    [template] template finding\n"
                "  ABC-9          [none  ] story    lifecycle=proposed       template=full\n");
}

TEST(DriftSummary, NothingMatched) {
  EXPECT_EQ(printed(header(0, 5), {}),
            "Audit: project=shop (id=001) env=dev\nCode root: /srv/shop\n"
            "Specs audited: 0 \u00b7 with drift: 5\n" +
                kRule + "\n(no specs matched)\n");
}

TEST(DriftSummary, OrderMarkersAndWidths) {
  const auto finding = [](const char* severity) {
    return std::vector<DriftIssue>{{"template", severity, std::string(severity) + " finding", "x"}};
  };
  std::vector<DriftReport> reports{
      {"ABC-9", "", "", "n/a", finding("low")},
      {"ABC-2", "story", "in-progress", "full", finding("low")},
      {"ABC-10", "story", "in-progress", "full", finding("low")},
      {"US-LONG-IDENT-1042", "story", "implemented", "full", finding("medium")},
      {"ADR-007", "adr", "as-is", "full", finding("urgent")},
      {"ADR-001", "adr", "as-is", "full"},
  };
  std::string out = printed(header(6, 0), reports);
  const std::string body = out.substr(out.find(kRule) + kRule.size() + 1);
  EXPECT_EQ(body,
            "> US-LONG-IDENT-1042 [medium] story    lifecycle=implemented    template=full\n"
            "    [template] medium finding\n"
            "- ABC-10         [low   ] story    lifecycle=in-progress    template=full\n"
            "    [template] low finding\n"
            "- ABC-2          [low   ] story    lifecycle=in-progress    template=full\n"
            "    [template] low finding\n"
            "- ABC-9          [low   ]          lifecycle=               template=n/a\n"
            "    [template] low finding\n"
            "  ADR-001        [none  ] adr      lifecycle=as-is          template=full\n"
            "  ADR-007        [urgent] adr      lifecycle=as-is          template=full\n"
            "    [template] urgent finding\n");
}

TEST(DriftSummary, WidthsCountCharactersNotBytes) {
  std::vector<DriftReport> reports{{"ÉTÉ-1", "récit", "implemented", "full"}};
  std::string out = printed(header(1, 0), reports);
  EXPECT_NE(out.find("  ÉTÉ-1          [none  ] récit    lifecycle="), std::string::npos) << out;
}

}  // namespace
}  // namespace kesto::audit
