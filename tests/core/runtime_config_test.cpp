#include <gtest/gtest.h>

#include "kesto/core/config.hpp"
#include "kesto/core/runtime_config.hpp"
#include "support/test_support.hpp"

namespace kesto::runtime_config {
namespace {

using kesto::testing::IsolatedHomeTest;
using kesto::testing::ScopedCwd;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;
using kesto::testing::write_file;

class RuntimeConfigTest : public IsolatedHomeTest {
 protected:
  // The message of the error validate_value raises, or "" when it accepts.
  static std::string refusal(const std::string& key, const Value& value) {
    try {
      validate_value(key, value);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(RuntimeConfigTest, TableShape) {
  EXPECT_EQ(CATEGORY().size(), 46u);
  auto buckets = all_keys_by_category();
  ASSERT_EQ(buckets.size(), 4u);
  EXPECT_EQ(buckets[0].first, ConfigCategory::EDITABLE_NOW);
  EXPECT_EQ(buckets[3].first, ConfigCategory::HIDDEN);
  EXPECT_EQ(buckets[0].second.size(), 12u);
  EXPECT_EQ(buckets[1].second.size(), 8u);
  EXPECT_EQ(buckets[2].second.size(), 21u);
  EXPECT_EQ(buckets[3].second, (std::vector<std::string>{"GH_TOKEN", "GITHUB_TOKEN", "KESTO_ADMIN_API_KEYS",
                                                         "KESTO_API_KEYS", "KESTO_GHMODELS_TOKEN"}));
  const auto& now = buckets[0].second;
  EXPECT_EQ(now[0], "KESTO_AUDIT_FILE_BUDGET");
  EXPECT_EQ(now[1], "KESTO_COPILOT_TIMEOUT");
  EXPECT_EQ(now[now.size() - 2], "KESTO_TOP_K");
  EXPECT_EQ(now.back(), "KESTO_WRAP_UNTRUSTED");
  EXPECT_EQ(CATEGORY().front().first, "KESTO_GHMODELS_MODEL");
  EXPECT_STREQ(category_value(ConfigCategory::EDITABLE_WITH_RESTART), "editable_with_restart");
  EXPECT_STREQ(category_value(ConfigCategory::READONLY), "readonly");
  // Every key that names a settings field names a real one.
  for (const auto& [key, category] : CATEGORY()) {
    if (key.rfind("KESTO_", 0) != 0) continue;
    bool process_only = key == "KESTO_COPILOT_TIMEOUT" || key == "KESTO_AUDIT_FILE_BUDGET" ||
                        key == "KESTO_ALLOW_ANONYMOUS" || key.rfind("KESTO_COPILOT_", 0) == 0 ||
                        key == "KESTO_GHMODELS_TOKEN" || key == "KESTO_API_KEYS" || key == "KESTO_ADMIN_API_KEYS";
    EXPECT_EQ(field_for_variable(key).has_value(), !process_only) << key;
  }
}

TEST_F(RuntimeConfigTest, KnownAndClassify) {
  EXPECT_TRUE(is_known("KESTO_TOP_K"));
  EXPECT_FALSE(is_known("kesto_top_k"));
  EXPECT_FALSE(is_known("KESTO_GRAPH_ENABLED"));
  EXPECT_EQ(classify("GH_TOKEN"), ConfigCategory::HIDDEN);
  EXPECT_EQ(classify("KESTO_CHUNK_SIZE"), ConfigCategory::EDITABLE_WITH_RESTART);
  try {
    classify("KESTO_GRAPH_ENABLED");
    FAIL();
  } catch (const UnknownConfigKeyError& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown config key 'KESTO_GRAPH_ENABLED'. Run list_runtime_config() to see the known keys.");
  }
  EXPECT_THROW(classify("nope"), KeyError);
}

struct ValueCase {
  const char* key;
  Value value;
  std::string expected;  // "" accepted; else the message, or its start when it ends in "..."
};

void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.key << "=" << c.value.dump();
}

class ValidateValueTest : public RuntimeConfigTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValidateValueTest, AcceptsOrRefusesWithTheMessage) {
  const auto& c = GetParam();
  std::string message = refusal(c.key, c.value);
  if (c.expected.size() > 3 && c.expected.substr(c.expected.size() - 3) == "...") {
    EXPECT_EQ(message.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << message;
  } else {
    EXPECT_EQ(message, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidateValueTest,
    ::testing::Values(
        ValueCase{"KESTO_NOPE", Value(5), "Unknown key 'KESTO_NOPE'."},
        ValueCase{"KESTO_API_KEYS", Value("k"),
                  "Token keys (KESTO_API_KEYS) cannot be set via MCP. Export them in your shell environment instead."},
        ValueCase{"KESTO_PROJECT", Value("valid-slug"), "Key 'KESTO_PROJECT' is read-only via MCP."},
        ValueCase{"KESTO_TOP_K", Value(5), "Value must be a string."}, ValueCase{"KESTO_TOP_K", Value("5"), ""},
        ValueCase{"KESTO_TOP_K", Value("five"), "Invalid value for KESTO_TOP_K: ..."},
        ValueCase{"KESTO_GHMODELS_REASONING_EFFORT", Value("extreme"),
                  "Invalid value for KESTO_GHMODELS_REASONING_EFFORT: ..."},
        ValueCase{"KESTO_GHMODELS_REASONING_EFFORT", Value("high"), ""},
        ValueCase{"KESTO_WRAP_UNTRUSTED", Value("yes"), ""},
        ValueCase{"KESTO_CHUNK_SIZE", Value("0"), "Invalid value for KESTO_CHUNK_SIZE: ..."},
        ValueCase{"KESTO_COPILOT_TIMEOUT", Value(" 30 "), ""},
        ValueCase{"KESTO_COPILOT_TIMEOUT", Value("0"), "KESTO_COPILOT_TIMEOUT must be > 0 (got 0)."},
        ValueCase{"KESTO_COPILOT_TIMEOUT", Value("-5"), "KESTO_COPILOT_TIMEOUT must be > 0 (got -5)."},
        ValueCase{"KESTO_COPILOT_TIMEOUT", Value("1.5"), "KESTO_COPILOT_TIMEOUT must be an integer."},
        ValueCase{"KESTO_COPILOT_TIMEOUT", Value(""), "KESTO_COPILOT_TIMEOUT must be an integer."},
        ValueCase{"KESTO_AUDIT_FILE_BUDGET", Value("500"), ""},
        ValueCase{"KESTO_AUDIT_FILE_BUDGET", Value("499"), "KESTO_AUDIT_FILE_BUDGET must be at least 500 (got 499)."},
        // A value must never become more than one env-file line.
        ValueCase{"KESTO_FAMILY_GPT", Value("x\nKESTO_AUTH_MODE=none"),
                  "Value for KESTO_FAMILY_GPT must not contain line breaks or NUL characters."},
        ValueCase{"KESTO_GHMODELS_MODEL",
                  Value("a\xe2\x80\xa9"
                        "b"),
                  "Value for KESTO_GHMODELS_MODEL must not contain line breaks or NUL characters."},
        ValueCase{"KESTO_COPILOT_TIMEOUT", Value("30\r"),
                  "Value for KESTO_COPILOT_TIMEOUT must not contain line breaks or NUL characters."}));

TEST_F(RuntimeConfigTest, ErrorKindsAndCause) {
  EXPECT_THROW(validate_value("KESTO_NOPE", Value("x")), UnknownConfigKeyError);
  EXPECT_THROW(validate_value("KESTO_PROJECT", Value("x")), InvalidConfigValueError);
  try {
    validate_value("KESTO_TOP_K", Value("x"));
    FAIL();
  } catch (const InvalidConfigValueError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), SettingsValidationError);
  }
  try {
    validate_value("KESTO_COPILOT_TIMEOUT", Value("x"));
    FAIL();
  } catch (const InvalidConfigValueError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), ValueError);
  }
}

TEST_F(RuntimeConfigTest, OtherRefusedFieldsRefuseEverySettingsKey) {
  {
    ScopedEnv bad("KESTO_PROJECT", "Not A Slug");
    std::string message = refusal("KESTO_TOP_K", Value("5"));
    EXPECT_EQ(message.rfind("Invalid value for KESTO_TOP_K: ", 0), 0u) << message;
    EXPECT_NE(message.find("Invalid project slug"), std::string::npos);
    EXPECT_EQ(refusal("KESTO_COPILOT_TIMEOUT", Value("5")), "");  // not a settings field
  }
  write_file(work.path() / ".env", "KESTO_PROJECT=Bad\n");
  EXPECT_NE(refusal("KESTO_TOP_K", Value("5")), "");
  std::filesystem::remove(work.path() / ".env");
  // A refused value only in the per-machine env file takes no part in the check.
  write_file(user.path() / ".kesto/.env", "KESTO_PROJECT=Bad\n");
  EXPECT_EQ(refusal("KESTO_TOP_K", Value("5")), "");
}

}  // namespace
}  // namespace kesto::runtime_config
