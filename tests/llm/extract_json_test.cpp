#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "kesto/ingestion/agents/base.hpp"
#include "kesto/llm/model_output.hpp"

namespace kesto::llm {
namespace {

TEST(ExtractJson, EveryForm) {
  struct Case {
    std::string text;
    std::optional<std::string> json;  // the expected value as JSON text; no value: nothing
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   \n\t ", std::nullopt},
      {"null", std::nullopt},
      {"  {\"a\": 1}  ", R"({"a":1})"},
      {"[1, 2]", "[1,2]"},
      {"\"just text\"", R"("just text")"},
      {"42", "42"},
      {"true", "true"},
      {"Sure!\n```json\n{\"k\": [1]}\n```\nbye", R"({"k":[1]})"},
      {"```JSON\n  {\"upper\": true}  \n```", R"({"upper":true})"},
      {"```\n[\"bare fence\"]\n```", R"(["bare fence"])"},
      {"```json\nnot json\n```\nbut later {\"b\": 2} here", R"({"b":2})"},
      {"text {\"outer\": {\"inner\": 1}} more", R"({"outer":{"inner":1}})"},
      {"list: [1, 2, 3] end", "[1,2,3]"},
      {"} backwards {", std::nullopt},
      {"{ broken [1, 2] ", "[1,2]"},
      {"no json here", std::nullopt},
      {"```json\nnull\n```", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extract_json(c.text);
    if (!c.json) {
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << (got ? got->dump() : "");
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->dump(), Value::parse(*c.json).dump()) << c.text;
    }
  }
}

TEST(ExtractJson, NeverThrowsOnBadBytes) {
  EXPECT_EQ(extract_json("\xff\xfe{\"a\": 1}"), Value({{"a", 1}}));
  EXPECT_FALSE(extract_json("\xff\xff").has_value());
}

TEST(IsPresent, Table) {
  for (const char* absent : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(ingestion::is_present(Value::parse(absent))) << absent;
  }
  for (const char* present : {"true", "1", "-2", "0.5", "\"false\"", "\" \"", "[0]", "{\"a\": null}"}) {
    EXPECT_TRUE(ingestion::is_present(Value::parse(present))) << present;
  }
}

}  // namespace
}  // namespace kesto::llm
