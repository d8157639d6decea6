#include "kesto/graph/canonicalize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kesto::graph {
namespace {

struct TypeCase {
  std::optional<std::string> raw;
  std::string expected;
};

TEST(CanonicalizeType, FoldsAliasesAndNormalisesTheRest) {
  const TypeCase cases[] = {
      // Aliases, whatever the case and separators.
      {"work item", "WorkItem"},
      {"Work-Item", "WorkItem"},
      {"work_item", "WorkItem"},
      {"WORK ITEM", "WorkItem"},
      {"WorkItem", "WorkItem"},
      {"workitem", "WorkItem"},
      {"  task  ", "WorkItem"},
      {"story", "WorkItem"},
      {"user story", "Spec"},
      {"User_Story", "Spec"},
      {"userstory", "Spec"},
      {"pbi", "WorkItem"},
      {"Product Backlog Item", "WorkItem"},
      {"issue", "Bug"},
      {"architecture decision record", "Adr"},
      {"Developer", "Person"},
      {"sub-system", "Area"},
      // Non-canonical names are kept in PascalCase, never singularised.
      {"work items", "WorkItems"},
      {"bugs", "Bugs"},
      {"pull request", "PullRequest"},
      {"pull-request", "PullRequest"},
      {"APIGateway", "Apigateway"},
      {"  release__train ", "ReleaseTrain"},
      // Nothing usable.
      {std::nullopt, "Unknown"},
      {"", "Unknown"},
      {"   ", "Unknown"},
      {"---", "Unknown"},
      {"_ - _", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_type(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt), c.expected)
        << (c.raw ? *c.raw : "<none>");
  }
}

TEST(CanonicalizeEdgeType, FoldsAliasesWithoutSwappingAndKeepsOtherKeys) {
  const TypeCase cases[] = {
      {"Depends On", "depends_on"},
      {"depends-on", "depends_on"},
      {"DEPENDS_ON", "depends_on"},
      {"depends", "depends_on"},
      {"requires", "depends_on"},
      {"child of", "parent_of"},
      {"has_child", "parent_of"},
      {"Fixed By", "fixes"},
      {"implementedby", "implements"},
      {"supersedes", "derives_from"},
      {"  cites ", "references"},
      // Keys outside the table come back as keys.
      {"is blocked by", "is_blocked_by"},
      {"related__to", "related__to"},
      {"_odd_", "_odd_"},
      {"a - b", "a_b"},
      // Nothing usable.
      {std::nullopt, "related_to"},
      {"", "related_to"},
      {" \t\n", "related_to"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_edge_type(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt), c.expected)
        << (c.raw ? *c.raw : "<none>");
  }
}

TEST(CanonicalSets, AreExactAndCaseSensitive) {
  EXPECT_EQ(canonical_node_types().size(), 8u);
  EXPECT_EQ(canonical_edge_types().size(), 11u);
  EXPECT_TRUE(is_canonical_type("WorkItem"));
  EXPECT_FALSE(is_canonical_type("workitem"));
  EXPECT_FALSE(is_canonical_type("Unknown"));
  EXPECT_TRUE(is_canonical_edge("derives_from"));
  EXPECT_FALSE(is_canonical_edge("related_to"));
  EXPECT_FALSE(is_canonical_edge("Depends_On"));
  // Every folded alias lands inside the sets.
  for (const char* raw : {"task", "userstory", "defect", "decision", "module", "owner", "theme", "domain"}) {
    EXPECT_TRUE(is_canonical_type(canonicalize_type(raw))) << raw;
  }
}

struct IdCase {
  std::string id;
  std::optional<std::string> type;
  bool valid;
};

TEST(IsValidId, FollowsThePatternOfEachType) {
  const IdCase cases[] = {
      {"WI-17", "WorkItem", true},
      {"wi-17", "WorkItem", false},
      {"WI-", "WorkItem", false},
      {"WI-17a", "WorkItem", false},
      {"WI-1 7", "WorkItem", false},
      {"WI-17\n", "WorkItem", false},
      {"BUG-3", "Bug", true},
      {"BUG-x", "Bug", false},
      {"adr-12", "Adr", true},
      {"ADR-12", "Adr", true},
      {"ADR-12a", "Adr", false},
      {"Epic-3", "Epic", true},
      {"US-12", "Spec", true},
      {"A", "Spec", true},
      {"ABC", "Spec", true},
      {"US-1a", "Spec", false},
      {"US_1", "Spec", false},
      {"FILE-src/a b.py", "File", true},
      {"FILE-", "File", false},
      {"PERSON-jane@example.com", "Person", true},
      {"AREA-billing-2", "Area", true},
      {"AREA-Billing", "Area", false},
      // No type, "Unknown" or a non-canonical type: the generic shape.
      {"PR-12", std::nullopt, true},
      {"X_Y-z", std::nullopt, true},
      {"pr-12", std::nullopt, false},
      {"-12", std::nullopt, false},
      {"PR-", std::nullopt, false},
      {"PR12", std::nullopt, false},
      {"PR-12", "Unknown", true},
      {"FILE-x", "PullRequest", true},
      {"pr-1", "PullRequest", false},
      {"PR-12", "", true},
      // Empty ids are never valid.
      {"", std::nullopt, false},
      {"", "WorkItem", false},
      {"", "Unknown", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> type = c.type ? std::optional<std::string_view>(*c.type) : std::nullopt;
    EXPECT_EQ(is_valid_id(std::string_view(c.id), type), c.valid) << c.id << " / " << (c.type ? *c.type : "<none>");
  }
}

TEST(IsValidId, RefusesValuesThatAreNotTextAndBytesThatAreNotUtf8) {
  EXPECT_FALSE(is_valid_id(Value(17)));
  EXPECT_FALSE(is_valid_id(Value(nullptr), "WorkItem"));
  EXPECT_FALSE(is_valid_id(Value::array({"WI-1"}), "WorkItem"));
  EXPECT_TRUE(is_valid_id(Value("WI-1"), "WorkItem"));
  EXPECT_FALSE(is_valid_id(std::string_view("WI-\xff"), "WorkItem"));
  EXPECT_NO_THROW(is_valid_id(std::string_view("FILE-\xff"), "File"));
  EXPECT_NO_THROW(infer_type_from_id("\xffWI-1"));
  EXPECT_NO_THROW(canonicalize_type("\xfftask"));
}

TEST(InferTypeFromId, ReadsOnlyThePrefix) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"WI-17", "WorkItem"},       {"BUG-x", "Bug"},          {"ADR-1", "Adr"},
      {"EPIC-9", "Epic"},          {"FILE-src/a.py", "File"}, {"PERSON-jo", "Person"},
      {"AREA-x", "Area"},          {"WIX-1", "Spec"},         {"US-1", "Spec"},
      {"ABCDEF-1", "Spec"},        {"A1-x", "Spec"},          {"A-1", std::nullopt},
      {"ABCDEFG-1", std::nullopt}, {"adr-12", std::nullopt},  {"docs/spec.md", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(infer_type_from_id(id), expected) << id;
}

}  // namespace
}  // namespace kesto::graph
