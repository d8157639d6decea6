#include "kesto/llm/runner_factory.hpp"

#include <gtest/gtest.h>

#include "kesto/llm/azure_openai_runner.hpp"
#include "kesto/llm/copilot_runner.hpp"
#include "kesto/llm/github_models_runner.hpp"
#include "support/test_support.hpp"

namespace kesto::llm {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;

Settings settings_with(std::vector<std::pair<std::string, Value>> values = {}) {
  return Settings::build(SettingsSources{std::move(values), std::vector<std::filesystem::path>{}});
}

std::string build_error(const std::optional<std::string>& value, const Settings& settings) {
  try {
    build_runner(value, settings);
  } catch (const RunnerBuildError& e) {
    return e.what();
  }
  return "<built>";
}

TEST(RunnerFactory, NoValue) {
  CleanKestoEnv clean;
  EXPECT_EQ(build_error(std::nullopt, settings_with()),
            "build_runner() called without --agentic value; the deterministic path should not reach this function.");
}

TEST(RunnerFactory, CopilotWhateverTheProvider) {
  CleanKestoEnv clean;
  for (const char* provider : {"ghmodels", "azure"}) {
    auto runner = build_runner("copilot", settings_with({{"llm_provider", provider}}), "high");
    EXPECT_NE(dynamic_cast<CopilotRunner*>(runner.get()), nullptr) << provider;
  }
  ScopedEnv bad("KESTO_COPILOT_TIMEOUT", std::string("x"));
  EXPECT_THROW(build_runner("copilot", settings_with()), ValueError);
}

TEST(RunnerFactory, GitHubModelsPath) {
  CleanKestoEnv clean;
  auto settings = settings_with();
  struct Case {
    std::string value;
    std::optional<std::string> effort;
    std::string model;
    std::string expected_effort;
  };
  const std::vector<Case> cases = {
      {"gpt-5-mini", std::nullopt, "openai/gpt-5-mini", "medium"},
      {"gpt", "low", "openai/gpt-5-mini", "low"},
      {" opus ", "", "anthropic/claude-opus-4-6", "medium"},
      {"meta/llama-4", "HIGH", "meta/llama-4", "medium"},
  };
  for (const auto& c : cases) {
    auto runner = build_runner(c.value, settings, c.effort);
    auto* gh = dynamic_cast<GitHubModelsRunner*>(runner.get());
    ASSERT_NE(gh, nullptr) << c.value;
    EXPECT_EQ(gh->model(), c.model);
    EXPECT_EQ(gh->reasoning_effort(), c.expected_effort);
    EXPECT_EQ(gh->endpoint(), settings.ghmodels_endpoint);
    EXPECT_EQ(gh->max_completion_tokens(), 6000);
    EXPECT_EQ(gh->timeout(), 180);
  }
}

TEST(RunnerFactory, GitHubModelsSettingsReachTheRunner) {
  CleanKestoEnv clean;
  auto tuned = settings_with({{"ghmodels_reasoning_effort", "high"},
                              {"ghmodels_max_completion_tokens", 100},
                              {"ghmodels_timeout_seconds", 9},
                              {"ghmodels_endpoint", "http://127.0.0.1:1/x"}});
  auto runner = build_runner("gpt-5", tuned);
  auto* gh = dynamic_cast<GitHubModelsRunner*>(runner.get());
  ASSERT_NE(gh, nullptr);
  EXPECT_EQ(gh->reasoning_effort(), "high");
  EXPECT_EQ(gh->max_completion_tokens(), 100);
  EXPECT_EQ(gh->timeout(), 9);
  EXPECT_EQ(gh->endpoint(), "http://127.0.0.1:1/x");
}

TEST(RunnerFactory, GitHubModelsFailuresCarryTheResolverMessage) {
  CleanKestoEnv clean;
  auto settings = settings_with();
  EXPECT_EQ(build_error("", settings), "Empty or non-string model name.");
  EXPECT_EQ(build_error(" copilot", settings).rfind("The 'copilot' sentinel is for the subprocess runtime", 0), 0u);
  EXPECT_EQ(build_error("Copilot", settings).rfind("Unknown model 'Copilot'. Available short-names: ", 0), 0u);
  try {
    build_runner("nonsense", settings);
    FAIL();
  } catch (const RunnerBuildError& e) {
    EXPECT_NE(kesto::error_chain(e).find("ModelResolutionError"), std::string::npos);
  }
}

TEST(RunnerFactory, AzurePath) {
  CleanKestoEnv clean;
  auto settings = settings_with({{"llm_provider", "azure"},
                                 {"azure_openai_endpoint", "https://res.openai.azure.com/"},
                                 {"azure_openai_api_version", "2024-10-21"},
                                 {"ghmodels_max_completion_tokens", 77},
                                 {"ghmodels_timeout_seconds", 12}});
  struct Case {
    std::string value, deployment;
  };
  const std::vector<Case> cases = {
      {"gpt", "gpt-5-mini"},        {"claude", "claude-sonnet-4-6"}, {"openai/gpt-5", "gpt-5"},
      {"gpt-5-mini", "gpt-5-mini"}, {"my-deploy", "my-deploy"},      {"", ""},
      {" copilot ", " copilot "},   {"Copilot", "Copilot"},          {"trailing/", ""},
  };
  for (const auto& c : cases) {
    auto runner = build_runner(c.value, settings, "minimal");
    auto* azure = dynamic_cast<AzureOpenAIRunner*>(runner.get());
    ASSERT_NE(azure, nullptr) << c.value;
    EXPECT_EQ(azure->deployment(), c.deployment) << c.value;
    EXPECT_EQ(azure->endpoint(), "https://res.openai.azure.com");
    EXPECT_EQ(azure->api_version(), "2024-10-21");
    EXPECT_EQ(azure->reasoning_effort(), "minimal");
    EXPECT_EQ(azure->max_completion_tokens(), 77);
    EXPECT_EQ(azure->timeout(), 12);
  }
  auto family = settings_with({{"llm_provider", "azure"}, {"family_opus", "anthropic/claude-opus-9"}});
  EXPECT_EQ(azure_deployment("opus", family), "claude-opus-9");
}

}  // namespace
}  // namespace kesto::llm
