// Reading large maps: members keep the order of the text and a repeated key keeps its first
// place with its last value, whether the map is small or large enough to be read through a
// hash index; nothing else about parsing changes.

#include <gtest/gtest.h>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "support/test_support.hpp"

namespace kesto::json {
namespace {

using kesto::testing::message_of;

TEST(JsonLargeMap, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  struct Case {
    std::string text;
    std::string dumped;
  };
  const std::vector<Case> cases{
      {R"({"b": 1, "a": 2, "b": 3})", R"({"b": 3, "a": 2})"},
      {R"({"x": {"k": 1, "k": {"n": [1, {"k": 2, "k": 3}]}}, "x": {"j": 0}})", R"({"x": {"j": 0}})"},
      {R"([{"a": 1, "a": 2}, {"a": 3}])", R"([{"a": 2}, {"a": 3}])"},
      {R"("plain")", R"("plain")"},
      {"12", "12"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse(c.text), message_style()), c.dumped) << c.text;
}

TEST(JsonLargeMap, AManifestSizedMapReadsBackInFileOrder) {
  // Members in the order of a manifest file, with repeats far apart in a map that is read
  // through the index.
  std::string text = "{\"files\": {";
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    text += (i ? ", " : "") + std::string("\"pkg/mod_") + std::to_string(i) + ".py\": \"" + std::to_string(i) + ":1\"";
  }
  text += ", \"pkg/mod_3.py\": \"changed\", \"pkg/mod_4999.py\": {\"doc_id\": \"US-1042\", \"sig\": \"h:?\"}";
  text += ", \"pkg/päätös.md\": \"x\"}, \"version\": 1}";
  const Value v = parse(text);
  const Value& files = v["files"];
  ASSERT_EQ(files.size(), static_cast<std::size_t>(n + 1));
  int i = 0;
  for (auto it = files.begin(); it != files.end() && i < n; ++it, ++i) {
    EXPECT_EQ(it.key(), "pkg/mod_" + std::to_string(i) + ".py");
  }
  EXPECT_EQ(files["pkg/mod_3.py"], "changed");
  EXPECT_EQ(files["pkg/mod_4999.py"]["doc_id"], "US-1042");
  EXPECT_EQ((--files.end()).key(), "pkg/päätös.md");
  EXPECT_EQ(v["version"], 1);
  EXPECT_TRUE(value_equal(parse(dump(v, state_file_style())), v)) << "the sorted file holds the same map";
}

TEST(JsonLargeMap, ErrorsAndLimitsAreUnchanged) {
  EXPECT_NE(message_of([] { parse(R"({"a": 1,)"); }).find("invalid JSON: "), std::string::npos);
  EXPECT_NE(message_of([] { parse("[1] x"); }).find("invalid JSON: "), std::string::npos);
  EXPECT_THROW(parse("{\"a\": tru}"), ValueError);
  EXPECT_EQ(message_of([] { parse("[[[1]]]", 2); }), "invalid JSON: nested deeper than 2 levels");
  EXPECT_EQ(message_of([] { parse(R"({"a": {"b": {}}})", 2); }), "invalid JSON: nested deeper than 2 levels");
  EXPECT_EQ(dump(parse("[[1]]", 2), message_style()), "[[1]]");
  EXPECT_EQ(dump(parse("[NaN, Infinity]", ParseOptions{true, 0}), message_style()), "[NaN, Infinity]");
}

}  // namespace
}  // namespace kesto::json
