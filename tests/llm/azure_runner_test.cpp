#include "kesto/llm/azure_openai_runner.hpp"

#include <gtest/gtest.h>

#include "kesto/core/log.hpp"
#include "kesto/llm/model_output.hpp"
#include "mock_chat.hpp"
#include "support/test_support.hpp"

namespace kesto::llm {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::MockChatServer;
using kesto::testing::ScopedEnv;

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CopilotRunnerError& e) {
    return e.what();
  }
  return "<no CopilotRunnerError>";
}

AzureOpenAIOptions options_for(const std::string& endpoint, const std::string& deployment) {
  AzureOpenAIOptions o;
  o.endpoint = endpoint;
  o.deployment = deployment;
  o.max_completion_tokens = 99;
  o.timeout = 20;
  return o;
}

TEST(AzureOpenAIRunner, ConstructionAvailabilityDescribe) {
  CleanKestoEnv clean;
  AzureOpenAIRunner runner(options_for("https://res.openai.azure.com///", "gpt-5-mini"));
  EXPECT_EQ(runner.endpoint(), "https://res.openai.azure.com");
  EXPECT_EQ(runner.reasoning_effort(), "medium");
  EXPECT_FALSE(runner.is_available());
  EXPECT_EQ(runner.describe(),
            "AzureOpenAIRunner(deployment='gpt-5-mini', endpoint='https://res.openai.azure.com', "
            "api_version='2025-04-01-preview', reasoning_effort='medium', max_completion_tokens=99, timeout=20s, "
            "key_present=False)");
  ScopedEnv key("AZURE_OPENAI_API_KEY", std::string("az-SECRET"));
  EXPECT_TRUE(runner.is_available());
  EXPECT_EQ(runner.describe().find("SECRET"), std::string::npos);
  EXPECT_NE(runner.describe().find("key_present=True"), std::string::npos);
  EXPECT_FALSE(AzureOpenAIRunner(options_for("", "d")).is_available());
  EXPECT_FALSE(AzureOpenAIRunner(options_for("https://x", "")).is_available());
}

TEST(AzureOpenAIRunner, RequestOnTheWire) {
  CleanKestoEnv clean;
  ScopedEnv other("AZURE_OPENAI_API_KEY", std::string("second"));
  ScopedEnv key("KESTO_AZURE_OPENAI_KEY", std::string("az-key-1"));
  MockChatServer server;
  server.answer(std::string(100, 'r'));
  auto o = options_for(server.url("/"), "my-deploy_1.0");
  o.reasoning_effort = "high";
  kesto::LogCapture logs;
  AzureOpenAIRunner runner(o);
  EXPECT_EQ(runner.run("sys\n---\nuser"), std::string(100, 'r'));
  auto req = server.last();
  EXPECT_EQ(req.target, "/openai/deployments/my-deploy_1.0/chat/completions?api-version=2025-04-01-preview");
  EXPECT_EQ(req.header("api-key"), "az-key-1");
  EXPECT_EQ(req.header("Authorization"), "");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            "{\"model\": \"my-deploy_1.0\", \"messages\": [{\"role\": \"system\", \"content\": \"sys\"}, {\"role\": "
            "\"user\", \"content\": \"user\"}], \"max_completion_tokens\": 99, \"reasoning_effort\": \"high\"}");
  auto records = logs.from("kesto.ingestion.agents.azure_openai.runner");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message.rfind("Azure OpenAI call: deployment=my-deploy_1.0 elapsed=", 0), 0u);
}

TEST(AzureOpenAIRunner, DeploymentCannotChangeThePath) {
  CleanKestoEnv clean;
  ScopedEnv key("KESTO_AZURE_OPENAI_KEY", std::string("k"));
  MockChatServer server;
  server.answer("x");
  for (const char* bad : {"../../admin", "a/b", "a b", "x?api-key=1", "..", ".", "d%2F", "dé"}) {
    auto message = error_of([&] { AzureOpenAIRunner(options_for(server.url("/"), bad)).run("q"); });
    EXPECT_NE(message.find("is not valid: use only letters, digits, '.', '_' and '-'."), std::string::npos) << bad;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(is_valid_deployment_name("gpt-5.1_mini"));
}

TEST(AzureOpenAIRunner, MissingPieces) {
  CleanKestoEnv clean;
  EXPECT_EQ(error_of([] { AzureOpenAIRunner(options_for("https://x", "d")).run("q"); }),
            "Azure OpenAI key not found. Set KESTO_AZURE_OPENAI_KEY or AZURE_OPENAI_API_KEY in your shell "
            "environment.");
  ScopedEnv key("KESTO_AZURE_OPENAI_KEY", std::string("k"));
  EXPECT_EQ(error_of([] { AzureOpenAIRunner(options_for("", "d")).run("q"); }),
            "Azure OpenAI endpoint not configured. Set KESTO_AZURE_OPENAI_ENDPOINT.");
  EXPECT_EQ(error_of([] { AzureOpenAIRunner(options_for("https://x", "")).run("q"); }),
            "Azure OpenAI deployment name is empty.");
}

TEST(AzureOpenAIRunner, FailuresNameTheService) {
  CleanKestoEnv clean;
  ScopedEnv key("KESTO_AZURE_OPENAI_KEY", std::string("SECRET-KEY"));
  MockChatServer server;
  AzureOpenAIRunner runner(options_for(server.url("/"), "dep"));
  server.reply(404, "{\"error\": \"DeploymentNotFound\"}");
  EXPECT_EQ(error_of([&] { runner.run("q"); }),
            "Azure OpenAI API returned HTTP 404: {\"error\": \"DeploymentNotFound\"}");
  server.reply(200, "{\"choices\": null}");
  EXPECT_EQ(error_of([&] { runner.run("q"); }), "Azure OpenAI response had no choices.");
  server.reply(200, "nope");
  EXPECT_EQ(error_of([&] { runner.run("q"); }).rfind("Azure OpenAI returned non-JSON response: ", 0), 0u);
  auto unreachable = options_for("http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()), "dep");
  auto message = error_of([&] { AzureOpenAIRunner(unreachable).run("q"); });
  EXPECT_EQ(message.rfind("Azure OpenAI endpoint unreachable: ", 0), 0u) << message;
  EXPECT_EQ(message.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace kesto::llm
