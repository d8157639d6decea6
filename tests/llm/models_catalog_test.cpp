#include "kesto/llm/models_catalog.hpp"

#include <gtest/gtest.h>

#include "kesto/core/log.hpp"
#include "mock_chat.hpp"
#include "support/test_support.hpp"

namespace kesto::llm {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::MockChatServer;
using kesto::testing::ScopedEnv;

Settings settings_with(std::vector<std::pair<std::string, Value>> values = {}) {
  return Settings::build(SettingsSources{std::move(values), std::vector<std::filesystem::path>{}});
}

const std::string kUnknownTail =
    ". Available short-names: claude-opus-4-6, claude-sonnet-4-6, gpt-4.1, gpt-4.1-mini, gpt-5, gpt-5-mini, "
    "gpt-5-nano. Or pass a full id like 'openai/gpt-5' / 'anthropic/claude-opus-4-6'. Or use 'copilot' for the "
    "subprocess Copilot CLI.";

TEST(ModelNames, Markers) {
  EXPECT_TRUE(is_subprocess_marker("copilot"));
  EXPECT_FALSE(is_subprocess_marker(" copilot"));
  EXPECT_FALSE(is_subprocess_marker("Copilot"));
  EXPECT_TRUE(is_family_alias("opus"));
  EXPECT_FALSE(is_family_alias("GPT"));
  EXPECT_EQ(list_shortnames(), (std::vector<std::string>{"claude-opus-4-6", "claude-sonnet-4-6", "gpt-4.1",
                                                         "gpt-4.1-mini", "gpt-5", "gpt-5-mini", "gpt-5-nano"}));
  EXPECT_EQ(FAMILY_ALIASES(), (std::vector<std::string>{"gpt", "claude", "sonnet", "opus"}));
}

TEST(ResolveModel, Table) {
  CleanKestoEnv clean;
  struct Case {
    std::vector<std::pair<std::string, Value>> settings;
    Value name;
    std::string result;  // a full id, or the error message
    bool fails;
  };
  const std::vector<Case> cases = {
      {{}, "gpt", "openai/gpt-5-mini", false},
      {{}, "claude", "anthropic/claude-sonnet-4-6", false},
      {{}, "sonnet", "anthropic/claude-sonnet-4-6", false},
      {{}, "opus", "anthropic/claude-opus-4-6", false},
      {{}, "  gpt-5  ", "openai/gpt-5", false},
      {{}, "vendor/some-model ", "vendor/some-model", false},
      {{{"family_gpt", "meta/llama-9"}}, "gpt", "meta/llama-9", false},
      {{{"family_gpt", " gpt-4.1 "}}, "gpt", "openai/gpt-4.1", false},
      {{}, "GPT-5", "Unknown model 'GPT-5'" + kUnknownTail, true},
      {{{"family_gpt", "claude"}}, "gpt", "Unknown model 'claude'" + kUnknownTail, true},
      {{{"family_gpt", "copilot"}}, "gpt", "Unknown model 'copilot'" + kUnknownTail, true},
      {{{"family_gpt", "   "}}, "gpt", "Family alias 'gpt' resolves to empty value via settings.family_gpt.", true},
      {{}, "", "Empty or non-string model name.", true},
      {{}, "   ", "Empty or non-string model name.", true},
      {{}, nullptr, "Empty or non-string model name.", true},
      {{}, 5, "Empty or non-string model name.", true},
      {{},
       " copilot ",
       "The 'copilot' sentinel is for the subprocess runtime, not GH Models. Callers must dispatch on this value "
       "before calling resolve_model().",
       true},
  };
  for (const auto& c : cases) {
    auto settings = settings_with(c.settings);
    if (c.fails) {
      try {
        resolve_model(c.name, settings);
        ADD_FAILURE() << c.name.dump();
      } catch (const ModelResolutionError& e) {
        EXPECT_EQ(e.what(), c.result);
      }
    } else {
      EXPECT_EQ(resolve_model(c.name, settings), c.result) << c.name.dump();
    }
  }
  EXPECT_THROW(resolve_model(std::optional<std::string>(), settings_with()), ModelResolutionError);
}

TEST(TokenChain, FirstNonEmptyWins) {
  CleanKestoEnv clean;
  EXPECT_EQ(resolve_token_from_env(), std::nullopt);
  ScopedEnv github("GITHUB_TOKEN", std::string("c"));
  EXPECT_EQ(resolve_token_from_env(), "c");
  ScopedEnv gh("GH_TOKEN", std::string("b"));
  ScopedEnv kesto_token("KESTO_GHMODELS_TOKEN", std::string(""));
  EXPECT_EQ(resolve_token_from_env(), "b");
  ScopedEnv blank("KESTO_GHMODELS_TOKEN", std::string(" "));
  EXPECT_EQ(resolve_token_from_env(), " ");
}

TEST(ExtractModelIds, Shapes) {
  struct Case {
    std::string body;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"([{"id": "openai/gpt-5"}, {"id": "meta/llama"}, "skip", {"id": "openai/gpt-5"}])",
       {"openai/gpt-5", "meta/llama", "openai/gpt-5"}},
      {R"({"models": [], "data": [{"id": "a/b"}]})", {"a/b"}},
      {R"({"items": [{"id": "noslash", "name": "x/y"}, {"model_id": "m/1"}, {"modelId": "m/2"}, {"id": 7}]})",
       {"x/y", "m/1", "m/2"}},
      {R"({"models": {"id": "a/b"}, "data": [{"id": "c/d"}]})", {}},
      {R"({"models": 3})", {}},
      {"null", {}},
      {"12", {}},
      {R"("text")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_model_ids(Value::parse(c.body)), c.ids) << c.body;
}

TEST(FetchCatalog, RequestAndFailures) {
  MockChatServer server;
  server.catalog(200, R"({"data": [{"id": "openai/gpt-5"}, {"id": "anthropic/claude-opus-4-6"}]})");
  EXPECT_EQ(fetch_catalog_models("tok", server.url("/catalog/models")),
            (std::vector<std::string>{"openai/gpt-5", "anthropic/claude-opus-4-6"}));
  auto req = server.last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/catalog/models");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "kesto-admin/1.0");
  EXPECT_EQ(req.body, "");

  struct Case {
    int status;
    std::string body;
    std::string warning;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {401, "{}", "Catalog API returned HTTP 401: Unauthorized"},
      {200, "not json", "Catalog API returned non-JSON: "},
      {200, "null", ""},
      {200, "42", ""},
  };
  for (const auto& c : cases) {
    kesto::LogCapture logs;
    server.catalog(c.status, c.body);
    EXPECT_TRUE(fetch_catalog_models("tok", server.url("/catalog/models")).empty()) << c.body;
    auto records = logs.from("kesto.models_catalog");
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty()) << c.body;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.body;
      EXPECT_EQ(records[0].level, LogLevel::warning);
      EXPECT_EQ(records[0].message.rfind(c.warning, 0), 0u) << records[0].message;
    }
  }
}

TEST(FetchCatalog, TimeOutGivesEmptyListAndWarning) {
  MockChatServer server;
  server.catalog(200, "[]", std::chrono::milliseconds(2500));
  kesto::LogCapture logs;
  EXPECT_TRUE(fetch_catalog_models("tok", server.url("/catalog/models"), 1).empty());
  EXPECT_TRUE(logs.contains("Catalog API timed out after 1s"));
}

TEST(FetchCatalog, UnreachableGivesEmptyListAndWarning) {
  kesto::LogCapture logs;
  auto url = "http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()) + "/catalog/models";
  EXPECT_TRUE(fetch_catalog_models("tok", url).empty());
  EXPECT_TRUE(logs.contains("Catalog API unreachable: "));
  EXPECT_THROW(fetch_catalog_models("tok", "ftp://example.invalid/"), ValueError);
}

}  // namespace
}  // namespace kesto::llm
