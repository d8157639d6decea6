#include <gtest/gtest.h>

#include "kesto/ingestion/front_matter.hpp"

namespace kesto::ingestion {
namespace {

using Kind = YamlValue::Kind;

// The value of `key` in a one-line mapping "key: <scalar>".
YamlValue scalar(const std::string& yaml) {
  YamlValue map = parse_yaml("v: " + yaml);
  return *map.find("v");
}

TEST(YamlResolver, TypesPlainScalarsByYaml11Rules) {
  struct Case {
    std::string yaml;
    Kind kind;
    std::string text;  // text form
  };
  std::vector<Case> cases{
      {"~", Kind::null, "None"},
      {"null", Kind::null, "None"},
      {"NULL", Kind::null, "None"},
      {"", Kind::null, "None"},
      {"yes", Kind::boolean, "True"},
      {"No", Kind::boolean, "False"},
      {"ON", Kind::boolean, "True"},
      {"off", Kind::boolean, "False"},
      {"True", Kind::boolean, "True"},
      {"y", Kind::text, "y"},
      {"42", Kind::integer, "42"},
      {"-17", Kind::integer, "-17"},
      {"+5", Kind::integer, "5"},
      {"1_000", Kind::integer, "1000"},
      {"0x1F", Kind::integer, "31"},
      {"0b101", Kind::integer, "5"},
      {"012", Kind::integer, "10"},
      {"0", Kind::integer, "0"},
      {"1:30", Kind::integer, "90"},
      {"09", Kind::text, "09"},
      {"0o17", Kind::text, "0o17"},
      {"9223372036854775807", Kind::integer, "9223372036854775807"},
      {"-9223372036854775808", Kind::integer, "-9223372036854775808"},
      {"99999999999999999999", Kind::text, "99999999999999999999"},
      {"2.0", Kind::floating, "2.0"},
      {"2.", Kind::floating, "2.0"},
      {".25", Kind::floating, "0.25"},
      {"1.0e-05", Kind::floating, "1e-05"},
      {"1.0e+16", Kind::floating, "1e+16"},
      {"1e3", Kind::text, "1e3"},
      {"-.inf", Kind::floating, "-inf"},
      {".NaN", Kind::floating, "nan"},
      {"1:30.5", Kind::floating, "90.5"},
      {"2024-01-31", Kind::date, "2024-01-31"},
      {"2024-1-31", Kind::text, "2024-1-31"},
      {"2024-01-31 10:00:00", Kind::timestamp, "2024-01-31 10:00:00"},
      {"2024-01-31T10:00:00Z", Kind::timestamp, "2024-01-31 10:00:00+00:00"},
      {"2024-01-31t10:00:00.5", Kind::timestamp, "2024-01-31 10:00:00.500000"},
      {"2024-01-31T10:00:00.0", Kind::timestamp, "2024-01-31 10:00:00"},
      {"2024-01-31 10:00:00.1234567 +5", Kind::timestamp, "2024-01-31 10:00:00.123456+05:00"},
      {"2024-01-31T10:00:00-05:30", Kind::timestamp, "2024-01-31 10:00:00-05:30"},
      {"2024-01-31T10:00:00-00:00", Kind::timestamp, "2024-01-31 10:00:00+00:00"},
      {"\"yes\"", Kind::text, "yes"},
      {"'42'", Kind::text, "42"},
      {"!!str 42", Kind::text, "42"},
      {"!!int \"12\"", Kind::integer, "12"},
      {"!!float 3", Kind::floating, "3.0"},
      {"plain words", Kind::text, "plain words"},
  };
  for (const auto& c : cases) {
    YamlValue v = scalar(c.yaml);
    EXPECT_EQ(v.kind(), c.kind) << c.yaml;
    EXPECT_EQ(text_form(v), c.text) << c.yaml;
  }
}

TEST(YamlResolver, RefusesWhatIsNotPlainData) {
  for (const std::string yaml : {"a: [1", "a: !!python/object:os.system ls", "a: !custom x", "a: 2024-02-30",
                                 "a: 2024-01-31 25:00:00", "a: 1\n--- \nb: 2", "[a, b]: 1", "&x [*x]"}) {
    EXPECT_THROW(parse_yaml(yaml), YamlError) << yaml;
  }
}

TEST(YamlResolver, RefusesRunawayNestingAndAliasExpansion) {
  EXPECT_THROW(parse_yaml(std::string(200, '[') + std::string(200, ']')), YamlError);
  // Nine levels of tenfold aliases would expand to a billion values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), YamlError);
}

TEST(YamlResolver, MappingsKeepFirstPlaceAndLastValue) {
  YamlValue map = parse_yaml("b: 1\na: 2\nb: 3\n1: one\n~: none\n");
  ASSERT_TRUE(map.is_mapping());
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"b", "a", "1", "None"}));
  EXPECT_EQ(text_form(*map.find("b")), "3");
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
}

TEST(YamlTextForms, BracketsSequencesAndMappings) {
  YamlValue v = parse_yaml("[a, 1, true, ~, 2.5, 2024-01-31, [b], {k: it's}]");
  EXPECT_EQ(text_form(v), "['a', 1, True, None, 2.5, '2024-01-31', ['b'], {'k': \"it's\"}]");
  EXPECT_EQ(text_form(parse_yaml("{a: 1, b: x}")), "{'a': 1, 'b': 'x'}");
  EXPECT_EQ(text_form(parse_yaml("[]")), "[]");
}

TEST(YamlTextForms, FlattenKeepsScalarsAndJoinsSequences) {
  YamlValue map = parse_yaml(
      "count: 3\nflag: true\nowner: ~\nratio: 0.5\nname: x\ntags: [a, b]\nmixed: [~, true]\nempty: []\n"
      "day: 2024-01-31\nnested: {a: 1}\n");
  Metadata flat = flatten_mapping(map);
  EXPECT_EQ(flat.dump(),
            R"({"count":3,"flag":true,"owner":null,"ratio":0.5,"name":"x","tags":"a, b","mixed":"None, True",)"
            R"("empty":"","day":"2024-01-31","nested":"{'a': 1}"})");
}

TEST(YamlTextForms, SetFollowsTruthiness) {
  for (const std::string yaml : {"~", "false", "0", "0.0", "''", "[]", "{}"})
    EXPECT_FALSE(is_set(scalar(yaml))) << yaml;
  for (const std::string yaml : {"' '", "true", "-1", "[0]", "2024-01-31", "no-not-bool"}) {
    EXPECT_TRUE(is_set(scalar(yaml))) << yaml;
  }
}

TEST(FrontMatterBlock, FindsFencesLikeTheRecognisedPattern) {
  struct Case {
    std::string text;
    bool found;
    std::string front;
    std::string body;
  };
  std::vector<Case> cases{
      {"---\nid: X\n---\nBody\n", true, "id: X", "Body\n"},
      {"---  \nid: X\n---\t \n\n  \n  Body", true, "id: X", "  Body"},
      {"---\n\n\nid: X\n---\nBody", true, "id: X", "Body"},
      {"---\n\n---\nBody\n", true, "", "Body\n"},
      {"---\n---\nBody\n", false, "", ""},
      {"---\nid: X\n---", false, "", ""},
      {"\n---\nid: X\n---\nBody", false, "", ""},
      {"---\na: 1\n---\nb\n---\nc", true, "a: 1", "b\n---\nc"},
      {"--- x\na: 1\n---\nb", false, "", ""},
      {"---\na: 1\n----\nb\n---\nc", true, "a: 1\n----\nb", "c"},
      {"---\n\n\n---\nB", true, "", "B"},
      {"---\n \n\n---\nB", true, "", "B"},
      {"---\n\x1c\n---\n\u0085\nB", true, "\x1c", "B"},
  };
  for (const auto& c : cases) {
    auto block = match_front_matter(c.text);
    ASSERT_EQ(block.has_value(), c.found) << c.text;
    if (!block) continue;
    EXPECT_EQ(block->front, c.front) << c.text;
    EXPECT_EQ(block->body, c.body) << c.text;
  }
}

}  // namespace
}  // namespace kesto::ingestion
