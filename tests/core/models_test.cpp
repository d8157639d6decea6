#include <gtest/gtest.h>

#include <type_traits>

#include "kesto/core/errors.hpp"
#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"

namespace kesto {
namespace {

TEST(Records, MapFieldsStartEmptyAndSeparate) {
  Document a("d1", "text");
  Document b("d2", "text");
  EXPECT_TRUE(a.metadata().is_object());
  EXPECT_TRUE(a.metadata().empty());
  EXPECT_NE(&a.metadata(), &b.metadata());
  Document c = a.with_metadata(Metadata{{"k", 1}});
  EXPECT_TRUE(a.metadata().empty());
  EXPECT_EQ(c.metadata()["k"], 1);
}

TEST(Records, FieldsCannotBeAssigned) {
  // Accessors hand out read-only views; a changed record is a copy.
  static_assert(!std::is_assignable_v<decltype(std::declval<Hit&>().chunk_id()), std::string>);
  static_assert(!std::is_assignable_v<decltype(std::declval<Hit&>().metadata()), Metadata>);
  Hit h("c", "d", "t", 0.5);
  Hit copy = h.with_score(0.9);
  EXPECT_DOUBLE_EQ(h.score(), 0.5);
  EXPECT_DOUBLE_EQ(copy.score(), 0.9);
  EXPECT_EQ(copy.chunk_id(), "c");
}

TEST(Records, GraphNodeCopiesShareFieldsThatNeverChange) {
  const GraphNode node("WI-4711", "WorkItem", "Überblick über die Abhängigkeiten",
                       Metadata{{"state", "Active"}, {"priority", 2}});
  GraphNode copy = node;
  EXPECT_EQ(&copy.attrs(), &node.attrs());  // a copy makes no copy of the map
  GraphNode moved = std::move(copy);
  EXPECT_EQ(copy.label(), "Überblick über die Abhängigkeiten");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved, node);
  const GraphNode closed = node.with_attrs(Metadata{{"state", "Closed"}});
  moved = closed;
  EXPECT_EQ(moved.attrs(), Metadata({{"state", "Closed"}}));
  EXPECT_EQ(node.attrs(), Metadata({{"state", "Active"}, {"priority", 2}}));
  EXPECT_EQ(copy.attrs(), node.attrs());
}

TEST(Records, EqualityIgnoresKeyOrderAndFollowsNumberRules) {
  Metadata m1 = Value::parse(R"({"a": 1, "b": "x"})");
  Metadata m2 = Value::parse(R"({"b": "x", "a": 1.0})");
  EXPECT_EQ(Hit("c", "d", "t", 1.0, m1), Hit("c", "d", "t", 1.0, m2));
  EXPECT_NE(Hit("c", "d", "t", 1.0, m1), Hit("c", "d", "t", 0.5, m1));
  EXPECT_EQ(QueryResult("q", {}), QueryResult("q", {}));
  EXPECT_NE(QueryResult("q", {Hit("c", "d", "t", 1.0)}), QueryResult("q", {}));
  // Edges with the same key triple but other attrs are different records.
  EXPECT_NE(GraphEdge("A", "B", "mentions", Metadata{{"w", 1}}), GraphEdge("A", "B", "mentions"));
  EXPECT_EQ(GraphNode("WI-1", "WorkItem", "x"), GraphNode("WI-1", "WorkItem", "x"));
}

TEST(Values, NumbersCompareByValueTextNever) {
  EXPECT_TRUE(value_equal(Value(1), Value(1.0)));
  EXPECT_TRUE(value_equal(Value(1), Value(true)));
  EXPECT_TRUE(value_equal(Value(0.0), Value(false)));
  EXPECT_FALSE(value_equal(Value("1"), Value(1)));
  EXPECT_FALSE(value_equal(Value("1"), Value(true)));
  EXPECT_FALSE(value_equal(Value(), Value(0)));
  EXPECT_TRUE(value_equal(Value(), Value()));
  EXPECT_TRUE(
      value_equal(Value(std::uint64_t{18446744073709551615ull}), Value(std::uint64_t{18446744073709551615ull})));
  EXPECT_FALSE(value_equal(Value(-1), Value(std::uint64_t{18446744073709551615ull})));
  EXPECT_TRUE(value_equal(Value::parse("[1, [2]]"), Value::parse("[1.0, [2.0]]")));
  EXPECT_TRUE(value_equal(Value::parse(R"({"a": {"b": 1}, "c": 2})"), Value::parse(R"({"c": 2, "a": {"b": true}})")));
  EXPECT_FALSE(value_equal(Value::parse(R"({"a": 1})"), Value::parse(R"({"a": 1, "b": 2})")));
  EXPECT_FALSE(value_equal(Value::parse("[1, 2]"), Value::parse("[2, 1]")));
}

struct FilterCase {
  const char* name;
  const char* metadata;
  const char* where;
  bool expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name;
}

class MatchesWhereTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(MatchesWhereTest, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(matches_where(Value::parse(c.metadata), Value::parse(c.where)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatchesWhereTest,
    ::testing::Values(
        FilterCase{"empty filter, empty metadata", "{}", "{}", true},
        FilterCase{"empty filter", R"({"kind": "adr"})", "{}", true},
        FilterCase{"plain equal", R"({"kind": "story"})", R"({"kind": "story"})", true},
        FilterCase{"plain differs", R"({"kind": "adr"})", R"({"kind": "story"})", false},
        FilterCase{"plain missing key", "{}", R"({"kind": "story"})", false},
        FilterCase{"none expects missing", "{}", R"({"kind": null})", true},
        FilterCase{"none expects none", R"({"kind": null})", R"({"kind": null})", true},
        FilterCase{"in member", R"({"lifecycle": "implemented"})",
                   R"({"lifecycle": {"$in": ["proposed", "implemented"]}})", true},
        FilterCase{"in missing", "{}", R"({"lifecycle": {"$in": ["proposed", "implemented"]}})", false},
        FilterCase{"in missing with none listed", "{}", R"({"lifecycle": {"$in": ["proposed", null]}})", true},
        FilterCase{"ne missing", "{}", R"({"lifecycle": {"$ne": "superseded"}})", true},
        FilterCase{"ne other", R"({"lifecycle": "implemented"})", R"({"lifecycle": {"$ne": "superseded"}})", true},
        FilterCase{"ne same", R"({"lifecycle": "superseded"})", R"({"lifecycle": {"$ne": "superseded"}})", false},
        FilterCase{"unknown operator", R"({"loc": 5})", R"({"loc": {"$gt": 1}})", false},
        FilterCase{"empty operator map", R"({"loc": {}})", R"({"loc": {}})", false},
        FilterCase{"in decides over ne", R"({"loc": 1})", R"({"loc": {"$in": [1], "$ne": 1}})", true},
        FilterCase{"int matches float", R"({"loc": 1.0})", R"({"loc": 1})", true},
        FilterCase{"int matches true", R"({"loc": true})", R"({"loc": 1})", true},
        FilterCase{"int never matches text", R"({"loc": "1"})", R"({"loc": 1})", false},
        FilterCase{"list compares whole", R"({"tags": "a, b"})", R"({"tags": ["a", "b"]})", false},
        FilterCase{"in text is substring", R"({"tag": "ab"})", R"({"tag": {"$in": "xaby"}})", true},
        FilterCase{"in map is key test", R"({"tag": "k"})", R"({"tag": {"$in": {"k": 0}}})", true},
        FilterCase{"first failing entry stops before a bad operand", R"({"a": 1, "b": 2})",
                   R"({"a": 2, "b": {"$in": 5}})", false},
        FilterCase{"all entries must pass", R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false}));

TEST(MatchesWhere, BadOperandsAreTypeErrors) {
  EXPECT_THROW(matches_where(Value::parse(R"({"a": 1})"), Value::parse(R"({"a": {"$in": 5}})")), TypeError);
  EXPECT_THROW(matches_where(Value::parse(R"({"a": 1})"), Value::parse(R"({"a": {"$in": "text"}})")), TypeError);
  EXPECT_THROW(matches_where(Value::parse("{}"), Value::parse(R"({"a": {"$in": null}})")), TypeError);
}

class FakeStore : public VectorStore, public SupportsHybridSearch {
 public:
  void upsert(const std::vector<Chunk>&, const std::vector<Vector>&) override {}
  std::vector<Hit> search(const Vector&, const SearchOptions&) override { return {}; }
  std::vector<Hit> hybrid_search(const Vector&, const std::string&, const SearchOptions&) override { return {}; }
};

class PlainStore : public VectorStore {
 public:
  void upsert(const std::vector<Chunk>&, const std::vector<Vector>&) override {}
  std::vector<Hit> search(const Vector&, const SearchOptions&) override { return {}; }
};

TEST(Interfaces, CapabilityTest) {
  FakeStore hybrid;
  PlainStore plain;
  VectorStore* a = &hybrid;
  VectorStore* b = &plain;
  EXPECT_NE(offers<SupportsHybridSearch>(a), nullptr);
  EXPECT_EQ(offers<SupportsHybridSearch>(b), nullptr);
  EXPECT_EQ(offers<SupportsZoneSnapshot>(a), nullptr);
  SearchOptions defaults;
  EXPECT_EQ(defaults.k, 5);
  EXPECT_FALSE(defaults.where.has_value());
  NeighborOptions n;
  EXPECT_EQ(n.direction, "both");
  EXPECT_EQ(n.depth, 1);
}

TEST(ZoneBundle, RoundTripsThroughItsValueForm) {
  ZoneBundle bundle;
  bundle.ids = {"d::chunk-0000"};
  bundle.embeddings = {{0.5f, -1.0f}};
  bundle.documents = {"text"};
  bundle.metadatas = {Metadata{{"doc_id", "d"}, {"chunk_index", 0}}};
  Value v = bundle.to_value();
  EXPECT_EQ(v["ids"][0], "d::chunk-0000");
  EXPECT_EQ(ZoneBundle::from_value(v), bundle);
  v["documents"].push_back("extra");
  EXPECT_THROW(ZoneBundle::from_value(v), ValueError);
  EXPECT_THROW(ZoneBundle::from_value(Value::parse(R"({"ids": []})")), ValueError);
}

TEST(DocumentSource, YieldsInOrderThenEnds) {
  auto next = documents_from({Document("a", "1"), Document("b", "2")});
  EXPECT_EQ(next()->id(), "a");
  EXPECT_EQ(next()->id(), "b");
  EXPECT_FALSE(next().has_value());
}

}  // namespace
}  // namespace kesto
