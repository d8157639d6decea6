#include <gtest/gtest.h>

#include "kesto/ingestion/sections.hpp"
#include "kesto/ingestion/specs_loader.hpp"

namespace kesto::ingestion {
namespace {

using specs_detail::compute_compliance;
using specs_detail::extract_template_sections;
using specs_detail::infer_kind;

TEST(SectionSplitter, CutsAtLevelTwoHeadings) {
  struct Case {
    std::string body;
    SectionMap expected;
  };
  std::vector<Case> cases{
      {"", {}},
      {"# Title\nno sections here\n", {}},
      {"# Spec\nintro\n## User Story\nAs a user\n\n### Note\nx\n## Goals \n g1",
       {{"user story", "As a user\n\n### Note\nx"}, {"goals", "g1"}}},
      {"## A\n1\n## B\n2\n## a\n3", {{"a", "3"}, {"b", "2"}}},
      {"##\nNext line\nbody", {{"next line", "body"}}},
      {"## Head \r\nline one\r\nline two\r\n", {{"head", "line one\r\nline two"}}},
      {"## Title ##\ntext", {{"title ##", "text"}}},
      {"## A\n```\n## not\n```", {{"a", "```"}, {"not", "```"}}},
      {"  ## Indented\nx\n##Glued\ny", {}},
      {"### Three\nx\n#### Four\ny", {}},
      {"## Empty\n\n\n", {{"empty", ""}}},
      {"##   \n  \n", {{"", ""}}},
      {"##\u00a0Nbsp\nv", {{"nbsp", "v"}}},
      {"## Two  Blanks:\nv", {{"two  blanks:", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_h2_sections(c.body), c.expected) << c.body;
}

TEST(SectionSplitter, CutsAtLevelThreeHeadings) {
  EXPECT_EQ(extract_h3_sections("### Happy path\nG\n#### deep\nd\n### Error Path\nE"),
            (SectionMap{{"happy path", "G\n#### deep\nd"}, {"error path", "E"}}));
}

std::string value_of(const std::vector<std::pair<std::string, std::string>>& sections, const std::string& key) {
  for (const auto& [k, v] : sections) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "missing key " << key;
  return "";
}

YamlValue as_mapping(const std::vector<std::pair<std::string, std::string>>& sections) {
  YamlValue map = YamlValue::mapping();
  for (const auto& [k, v] : sections) map.set(k, YamlValue::text(v));
  return map;
}

const char* const kFullStory =
    "# US-1\n## User Story\nAs a user\n## Acceptance Criteria\n- works\n## Acceptance Summary\nok\n"
    "## Test Scenarios\n### Happy path\nG\n### Error path\nE\n### Edge case\nX\n";

TEST(TemplateSections, GivesTwelveKeysInFixedOrder) {
  auto sections = extract_template_sections("no headings");
  std::vector<std::string> keys;
  for (const auto& [k, v] : sections) {
    keys.push_back(k);
    EXPECT_EQ(v, "");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"user_story", "acceptance_criteria", "context", "decision", "consequences",
                                            "goals", "constraints", "stories_in_scope", "acceptance_summary",
                                            "test_scenarios_happy", "test_scenarios_error", "test_scenarios_edge"}));
}

TEST(TemplateSections, FillsSectionsOnlyFromExactHeadings) {
  auto full = extract_template_sections(kFullStory);
  EXPECT_EQ(value_of(full, "user_story"), "As a user");
  EXPECT_EQ(value_of(full, "test_scenarios_edge"), "X");

  auto upper = extract_template_sections("## TEST SCENARIOS\n### Happy Path\nh\n");
  EXPECT_EQ(value_of(upper, "test_scenarios_happy"), "h");

  auto outside = extract_template_sections("## User Story\n### Happy path\nh\n## Test Scenarios\nprose only\n");
  EXPECT_EQ(value_of(outside, "user_story"), "### Happy path\nh");
  EXPECT_EQ(value_of(outside, "test_scenarios_happy"), "");

  auto named = extract_template_sections("## Stories In Scope\ns\n## Stories-in-scope\nt\n## User Story:\nu\n");
  EXPECT_EQ(value_of(named, "stories_in_scope"), "s");
  EXPECT_EQ(value_of(named, "user_story"), "");

  auto twice = extract_template_sections("## Goals\nfirst\n## Goals\nsecond\n## Constraints\nc\n");
  EXPECT_EQ(value_of(twice, "goals"), "second");
  EXPECT_EQ(value_of(twice, "constraints"), "c");
}

TEST(TemplateCompliance, GradesRequiredSectionsByKind) {
  struct Case {
    std::string kind;
    std::string body;
    std::string expected;
  };
  std::string no_edge = kFullStory;
  no_edge = no_edge.substr(0, no_edge.find("### Edge case"));
  std::vector<Case> cases{
      {"story", kFullStory, "full"},
      {"story", no_edge, "partial"},
      {"story", "## Context\nc\n", "non-compliant"},
      {"epic", "## Goals\ng\n## Stories in Scope\n   \n", "partial"},
      {"adr", "## Context\nc\n## Decision\nd\n## Consequences\nq\n", "full"},
      {"spec", kFullStory, "n/a"},
      {"", kFullStory, "n/a"},
      {"Story", kFullStory, "n/a"},
      {"adr", "## Context\nc\n## Decision\nd\n## Consequences\nq\n## Constraints\nz\n", "full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_compliance(c.kind, as_mapping(extract_template_sections(c.body))), c.expected)
        << c.kind << " / " << c.body;
  }
  // Values that are not text count by their text form; unset ones count as empty.
  YamlValue odd = YamlValue::mapping();
  odd.set("goals", YamlValue::integer(0));
  odd.set("stories_in_scope", YamlValue::sequence({YamlValue::text("US-1")}));
  EXPECT_EQ(compute_compliance("epic", odd), "partial");
}

TEST(SpecKind, FollowsTheFirstFolderBelowTheRoot) {
  struct Case {
    std::string rel;
    std::string kind;
  };
  std::vector<Case> cases{{"epics/E-1.md", "epic"},    {"stories/sub/US-1.md", "story"}, {"adrs/ADR-1.md", "adr"},
                          {"Stories/US-1.md", "spec"}, {"misc/epics/E-1.md", "spec"},    {"epics.md", "spec"},
                          {"README.md", "spec"}};
  for (const auto& c : cases) EXPECT_EQ(infer_kind("root/" + c.rel, "root"), c.kind) << c.rel;
}

}  // namespace
}  // namespace kesto::ingestion
