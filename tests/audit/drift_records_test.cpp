// The drift records, their severity rule and maps, and one spec record read back from the chunks
// the specs axis holds of it.

#include <gtest/gtest.h>

#include "audit/fake_specs.hpp"
#include "kesto/audit/drift.hpp"

namespace kesto::audit {
namespace {

DriftIssue issue(const std::string& severity) {
  return DriftIssue{"template", severity, "d", "a"};
}

TEST(DriftRecords, WorstSeverityTakesTheFirstOfTheHighestRank) {
  struct Case {
    std::vector<std::string> severities;
    std::string worst;
  };
  const std::vector<Case> cases = {
      {{}, "none"},
      {{"low", "high", "medium"}, "high"},
      {{"low", "low"}, "low"},
      {{"urgent"}, "urgent"},
      {{"none", "urgent"}, "none"},
      {{"urgent", "low"}, "low"},
      {{"medium", "High", "medium"}, "medium"},
  };
  for (const auto& c : cases) {
    std::vector<DriftIssue> issues;
    for (const auto& s : c.severities) issues.push_back(issue(s));
    EXPECT_EQ(worst_severity(issues), c.worst) << ::testing::PrintToString(c.severities);
  }
}

TEST(DriftRecords, HasDriftFollowsTheFindingsNotTheSeverity) {
  DriftReport clean{"US-1042", "story", "implemented", "full"};
  EXPECT_FALSE(clean.has_drift());
  EXPECT_EQ(clean.severity(), "none");
  Value map = clean.to_value();
  EXPECT_EQ(map["has_drift"], false);
  EXPECT_EQ(map["severity"], "none");
  EXPECT_EQ(map["issues"], Value::array());

  DriftReport quiet{"US-1042", "story", "implemented", "full", {issue("none")}};
  EXPECT_TRUE(quiet.has_drift());
  EXPECT_EQ(quiet.severity(), "none");

  // Findings added in place, as the deep audit adds its own, raise the severity with them.
  clean.issues.push_back(issue("low"));
  clean.issues.push_back(issue("high"));
  EXPECT_TRUE(clean.has_drift());
  EXPECT_EQ(clean.severity(), "high");
  EXPECT_EQ(clean.to_value()["severity"], "high");
}

TEST(DriftRecords, DefaultsAreNeverShared) {
  DriftIssue a{"status", "low", "d", "a"};
  DriftIssue b{"status", "low", "d", "a"};
  a.details["declared"] = Value::array();
  EXPECT_FALSE(b.details.contains("declared"));
  DriftReport r1{"ADR-007", "adr", "", "n/a"};
  DriftReport r2{"ADR-007", "adr", "", "n/a"};
  r1.issues.push_back(a);
  EXPECT_TRUE(r2.issues.empty());
}

TEST(DriftRecords, MapsKeepTheirKeyOrderAndCopyInDepth) {
  DriftIssue first{"status", "high", "Spec US-1042 is missing files.", "Ship it.",
                   Value{{"declared", Value::array({"src/a.py"})}, {"missing", Value::array({"src/a.py"})}}};
  Value map = first.to_value();
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "severity", "description", "suggested_action", "details"}));
  map["details"]["declared"].push_back("src/b.py");
  EXPECT_EQ(first.details["declared"].size(), 1u);

  DriftReport report{"US-1042", "story", "implemented", "full", {first, issue("low")}};
  Value rmap = report.to_value();
  keys.clear();
  for (auto it = rmap.begin(); it != rmap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"spec_id", "kind", "lifecycle", "template_compliance", "severity",
                                            "has_drift", "issues"}));
  ASSERT_EQ(rmap["issues"].size(), 2u);
  EXPECT_EQ(rmap["issues"][0]["type"], "status");
  EXPECT_EQ(rmap["issues"][1]["type"], "template");
  EXPECT_EQ(rmap["has_drift"], true);
}

TEST(SpecRecords, FetchKeepsOnlyTheExactIdInRankOrder) {
  testing::FakeSpecs specs;
  specs.add("US-10", Value{{"n", 1}});
  specs.add("US-1", Value{{"n", 2}});
  specs.add("US-1042", Value{{"n", 3}});
  specs.add("US-1", Value{{"n", 4}}, 1);
  specs.add("us-1", Value{{"n", 5}});
  specs.add("US-1", Value{{"n", 6}}, 2);
  for (int i = 0; i < 4; ++i) specs.add("ADR-00" + std::to_string(i), Value::object());
  specs.add("US-1", Value{{"n", 7}}, 3);  // the eleventh hit: beyond k = 10
  auto hits = fetch_hits_by_id(specs, "US-1");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].metadata()["n"], 2);
  EXPECT_EQ(hits[1].metadata()["n"], 4);
  EXPECT_EQ(hits[2].metadata()["n"], 6);
  EXPECT_EQ(specs.questions.back(), (std::pair<std::string, int>{"US-1", 10}));

  testing::FakeSpecs outranked;
  for (int i = 0; i < 10; ++i) outranked.add("BUG-229" + std::to_string(i), Value::object());
  outranked.add("US-1", Value::object());
  EXPECT_TRUE(fetch_hits_by_id(outranked, "US-1").empty());
}

Hit hit_with(Metadata metadata) {
  return Hit("US-1::chunk-0000", "US-1", "", 0.0, std::move(metadata));
}

TEST(SpecRecords, MergeKeepsTheFirstNonEmptyValue) {
  Value merged = merge_spec_metadata({hit_with(Value{{"lifecycle", ""}, {"kind", "story"}}),
                                      hit_with(Value{{"lifecycle", "implemented"}, {"kind", "adr"}})});
  EXPECT_EQ(merged["lifecycle"], "implemented");
  EXPECT_EQ(merged["kind"], "story");

  merged = merge_spec_metadata({hit_with(Value{{"n", 0}, {"b", false}}), hit_with(Value{{"n", 1}, {"b", true}}),
                                hit_with(Value{{"n", 2}, {"only_third", "x"}}), hit_with(Value())});
  EXPECT_EQ(merged["n"], 1);
  EXPECT_EQ(merged["b"], true);
  EXPECT_EQ(merged["only_third"], "x");
  EXPECT_EQ(merged.size(), 3u);

  merged = merge_spec_metadata({hit_with(Value{{"title", "   "}}), hit_with(Value{{"title", "Réservation"}})});
  EXPECT_EQ(merged["title"], "   ");  // blanks are not empty
}

TEST(SpecRecords, SpecIdFromChunk) {
  EXPECT_EQ(spec_id_from_chunk("US-1042::chunk-0003"), "US-1042");
  EXPECT_EQ(spec_id_from_chunk("ADR-007"), "ADR-007");
  EXPECT_EQ(spec_id_from_chunk("::chunk-0000"), "");
  EXPECT_EQ(spec_id_from_chunk("A::chunk-0001::chunk-0002"), "A");
}

TEST(SpecRecords, ParseCsvReadsListsAndJoinedTexts) {
  struct Case {
    Value value;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {Value(), {}},
      {Value(""), {}},
      {Value(0), {}},
      {Value::array(), {}},
      {Value("src/app/orders.py, src/app/lockers.py"), {"src/app/orders.py", "src/app/lockers.py"}},
      {Value("  a.py ,,b.py,  , c.py,"), {"a.py", "b.py", "c.py"}},
      {Value::array({" a.py ", "", "  ", "b.py"}), {"a.py", "b.py"}},
      {Value(7), {"7"}},
      {Value(true), {"True"}},
      {Value("a.py, b.py, a.py"), {"a.py", "b.py", "a.py"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv(c.value), c.items) << c.value.dump();
}

}  // namespace
}  // namespace kesto::audit
