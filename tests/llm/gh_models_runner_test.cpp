#include "kesto/llm/github_models_runner.hpp"

#include <gtest/gtest.h>

#include "kesto/core/log.hpp"
#include "kesto/llm/chat_completions.hpp"
#include "kesto/llm/model_output.hpp"
#include "mock_chat.hpp"
#include "support/test_support.hpp"

namespace kesto::llm {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::MockChatServer;
using kesto::testing::ScopedEnv;

GitHubModelsRunner runner_for(const MockChatServer& server, std::int64_t timeout = 30) {
  GitHubModelsOptions o;
  o.model = "openai/gpt-5";
  o.endpoint = server.url("/inference/chat/completions");
  o.max_completion_tokens = 1234;
  o.timeout = timeout;
  o.reasoning_effort = "low";
  return GitHubModelsRunner(o);
}

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CopilotRunnerError& e) {
    return e.what();
  }
  return "<no CopilotRunnerError>";
}

TEST(SplitPrompt, Table) {
  struct Case {
    std::string prompt, system, user;
  };
  const std::vector<Case> cases = {
      {"  just a question  ", "", "  just a question  "},
      {"rules \n---\n payload ", "rules", "payload"},
      {"a\n---\nb\n---\nc\n", "a", "b\n---\nc"},
      {"---\nno line feed before", "", "---\nno line feed before"},
      {"\n---\nonly payload", "", "only payload"},
      {"only rules\n---\n", "only rules", ""},
      {"crlf\r\n---\r\nnot split", "", "crlf\r\n---\r\nnot split"},
  };
  for (const auto& c : cases) {
    auto [system, user] = split_prompt(c.prompt);
    EXPECT_EQ(system, c.system) << c.prompt;
    EXPECT_EQ(user, c.user) << c.prompt;
  }
}

TEST(ChatBody, MembersAndMessages) {
  auto body = chat_body("m", "sys\n---\nuser", 10, "high");
  EXPECT_EQ(kesto::json::dump(body),
            "{\"model\": \"m\", \"messages\": [{\"role\": \"system\", \"content\": \"sys\"}, {\"role\": \"user\", "
            "\"content\": \"user\"}], \"max_completion_tokens\": 10, \"reasoning_effort\": \"high\"}");
  auto no_system = chat_body("m", "\n---\n", 10, "low");
  ASSERT_EQ(no_system["messages"].size(), 1u);
  EXPECT_EQ(no_system["messages"][0]["role"], "user");
  EXPECT_EQ(no_system["messages"][0]["content"], "");
}

TEST(SafeReadBody, Table) {
  EXPECT_EQ(safe_read_body(std::string("")), "<empty body>");
  EXPECT_EQ(safe_read_body(std::string("   \n")), "<empty body>");
  EXPECT_EQ(safe_read_body(std::nullopt), "<no body>");
  EXPECT_EQ(safe_read_body(std::string(2000, 'e')), std::string(500, 'e'));
  // The cut comes before the trim: leading blanks count against the limit.
  EXPECT_EQ(safe_read_body(std::string(498, ' ') + "abcdef"), "ab");
  // Characters, not bytes; invalid bytes become U+FFFD.
  EXPECT_EQ(safe_read_body(std::string("\xc3\xa9\xc3\xa9\xc3\xa9"), 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(safe_read_body(std::string("ok\xff")), "ok\xef\xbf\xbd");
}

TEST(GitHubModelsRunner, EffortIsAlwaysValid) {
  for (auto [given, kept] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"minimal", "minimal"}, {"HIGH", "medium"}, {"", "medium"}, {std::nullopt, "medium"}, {"high", "high"}}) {
    GitHubModelsOptions o;
    o.model = "m";
    o.endpoint = "http://x";
    o.reasoning_effort = given;
    EXPECT_EQ(GitHubModelsRunner(o).reasoning_effort(), kept);
  }
}

TEST(GitHubModelsRunner, AvailabilityAndDescribeNeverShowTheToken) {
  CleanKestoEnv clean;
  GitHubModelsOptions o;
  o.model = "openai/gpt-5";
  o.endpoint = "https://example.test/inference/chat/completions";
  GitHubModelsRunner runner(o);
  EXPECT_FALSE(runner.is_available());
  EXPECT_EQ(runner.describe(),
            "GitHubModelsRunner(model='openai/gpt-5', endpoint='https://example.test/inference/chat/completions', "
            "reasoning_effort='medium', max_completion_tokens=6000, timeout=180s, token_present=False)");
  {
    ScopedEnv token("GH_TOKEN", std::string("ghp-SECRET"));
    EXPECT_TRUE(runner.is_available());
    EXPECT_NE(runner.describe().find("token_present=True"), std::string::npos);
    EXPECT_EQ(runner.describe().find("SECRET"), std::string::npos);
    o.endpoint = "";
    EXPECT_FALSE(GitHubModelsRunner(o).is_available());
  }
  o.endpoint = "http://x";
  o.token = "explicit";
  EXPECT_TRUE(GitHubModelsRunner(o).is_available());
  o.token = "";
  EXPECT_FALSE(GitHubModelsRunner(o).is_available());
}

TEST(GitHubModelsRunner, MissingTokenSendsNothing) {
  CleanKestoEnv clean;
  MockChatServer server;
  auto runner = runner_for(server);
  EXPECT_EQ(error_of([&] { runner.run("hi"); }),
            "GitHub Models token not found. Set KESTO_GHMODELS_TOKEN, GH_TOKEN, or GITHUB_TOKEN in your shell "
            "environment (scope `models:read` required).");
  EXPECT_TRUE(server.requests().empty());
}

class GitHubModelsWire : public ::testing::Test {
 protected:
  CleanKestoEnv clean;
  ScopedEnv token{"KESTO_GHMODELS_TOKEN", std::string("tok-SECRET-123")};
  MockChatServer server;
};

TEST_F(GitHubModelsWire, RequestOnTheWire) {
  server.answer(std::string(120, 'a'));
  auto runner = runner_for(server);
  EXPECT_EQ(runner.run("Instructions é\n---\nPayload"), std::string(120, 'a'));
  auto req = server.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/inference/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-SECRET-123");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "kesto-gh-models/1.0");
  EXPECT_EQ(req.body,
            "{\"model\": \"openai/gpt-5\", \"messages\": [{\"role\": \"system\", \"content\": \"Instructions "
            "\\u00e9\"}, {\"role\": \"user\", \"content\": \"Payload\"}], \"max_completion_tokens\": 1234, "
            "\"reasoning_effort\": \"low\"}");
}

TEST_F(GitHubModelsWire, TokenSetAfterConstructionIsUsed) {
  auto runner = runner_for(server);
  ScopedEnv later("KESTO_GHMODELS_TOKEN", std::string("later-token"));
  server.answer(std::string(100, 'x'));
  runner.run("q");
  EXPECT_EQ(server.last().header("Authorization"), "Bearer later-token");
}

TEST_F(GitHubModelsWire, CallLineAndWarnings) {
  kesto::LogCapture logs;
  server.answer(
      std::string(50, 'z'), "length",
      Value{
          {"prompt_tokens", 11}, {"completion_tokens", 22}, {"completion_tokens_details", {{"reasoning_tokens", 33}}}});
  auto runner = runner_for(server);
  EXPECT_EQ(runner.run("q"), std::string(50, 'z'));
  auto records = logs.from("kesto.ingestion.agents.gh_models.runner");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, LogLevel::info);
  EXPECT_TRUE(records[0].message.rfind("GH Models call: model=openai/gpt-5 elapsed=", 0) == 0) << records[0].message;
  EXPECT_NE(records[0].message.find("s status=200 finish=length tokens(prompt=11, completion=22, reasoning=33)"),
            std::string::npos)
      << records[0].message;
  EXPECT_EQ(records[1].message,
            "Response truncated by token cap. Increase max_completion_tokens (currently 1234) or lower "
            "reasoning_effort.");
  EXPECT_EQ(records[2].message,
            "Near-empty response (50 chars). Likely cause: reasoning tokens (33) consumed the budget. Bump "
            "max_completion_tokens or lower reasoning_effort.");
}

TEST_F(GitHubModelsWire, NearEmptyThresholdIsOnTrimmedText) {
  auto runner = runner_for(server);
  for (auto [content, warns] : std::vector<std::pair<std::string, bool>>{{"  " + std::string(100, 'k') + "  ", false},
                                                                         {"  " + std::string(99, 'k') + "  ", true}}) {
    kesto::LogCapture logs;
    server.answer(content);
    EXPECT_EQ(runner.run("q"), content);  // untrimmed
    EXPECT_EQ(logs.contains("Near-empty response"), warns) << content.size();
  }
}

TEST_F(GitHubModelsWire, ReplyShapes) {
  auto runner = runner_for(server);
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"choices": [{"message": {"content": null}}]})", ""},
      {R"({"choices": [{"message": {"content": [{"type": "text", "text": "x"}]}}]})", ""},
      {R"({"choices": [{"message": "not an object"}]})", ""},
      {R"({"choices": ["not an object"]})", ""},
      {R"({"choices": [{}], "usage": null})", ""},
      {R"({"choices": [{"message": {"content": "ok"}}], "usage": {"completion_tokens_details": null}})", "ok"},
  };
  for (const auto& c : cases) {
    server.reply(200, c.body);
    EXPECT_EQ(runner.run("q"), c.expected) << c.body;
  }
  kesto::LogCapture logs;
  server.reply(200, R"({"choices": [{"message": {"content": null}}]})");
  runner.run("q");
  EXPECT_TRUE(logs.contains("finish=unknown tokens(prompt=0, completion=0, reasoning=0)"));
  EXPECT_TRUE(logs.contains("Near-empty response (0 chars)"));
}

TEST_F(GitHubModelsWire, RecognisedFailures) {
  auto runner = runner_for(server);
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, "", "GitHub Models API returned HTTP 401: <empty body>"},
      {429, "  slow down  ", "GitHub Models API returned HTTP 429: slow down"},
      {500, std::string(2000, 'E'), "GitHub Models API returned HTTP 500: " + std::string(500, 'E')},
      {200, "{\"choices\": []}", "GitHub Models response had no choices."},
      {200, "{\"choices\": {}}", "GitHub Models response had no choices."},
      {200, "{\"id\": 1}", "GitHub Models response had no choices."},
      {200, "[1, 2]", "GitHub Models response had no choices."},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    EXPECT_EQ(error_of([&] { runner.run("q"); }), c.message);
  }
  server.reply(200, "<html>oops</html>");
  EXPECT_EQ(error_of([&] { runner.run("q"); }).rfind("GitHub Models returned non-JSON response: ", 0), 0u);
}

TEST_F(GitHubModelsWire, HttpErrorKeepsItsCauseAndNoSecret) {
  auto runner = runner_for(server);
  server.reply(403, "denied");
  try {
    runner.run("q");
    FAIL();
  } catch (const CopilotRunnerError& e) {
    std::string chain = kesto::error_chain(e);
    EXPECT_NE(chain.find("HTTP Error 403"), std::string::npos) << chain;
    EXPECT_EQ(chain.find("SECRET"), std::string::npos) << chain;
  }
}

TEST_F(GitHubModelsWire, TimeOutAfterTheRequestWasSent) {
  server.reply(200, "{}", std::chrono::milliseconds(2500));
  auto runner = runner_for(server, 1);
  EXPECT_EQ(error_of([&] { runner.run("q"); }), "GitHub Models request timed out after 1s");
}

TEST(GitHubModelsRunner, UnreachableEndpoint) {
  CleanKestoEnv clean;
  ScopedEnv token("GITHUB_TOKEN", std::string("SECRET"));
  GitHubModelsOptions o;
  o.model = "m";
  o.endpoint = "http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()) + "/x";
  o.timeout = 5;
  auto message = error_of([&] { GitHubModelsRunner(o).run("q"); });
  EXPECT_EQ(message.rfind("GitHub Models endpoint unreachable: ", 0), 0u) << message;
  EXPECT_EQ(message.find("SECRET"), std::string::npos);
  o.endpoint = "not-a-url";
  EXPECT_NE(error_of([&] { GitHubModelsRunner(o).run("q"); }), "<no CopilotRunnerError>");
}

TEST_F(GitHubModelsWire, RunJsonFindsTheValueOrNothing) {
  auto runner = runner_for(server);
  server.answer("Here you go:\n```json\n{\"a\": 1}\n```\n");
  EXPECT_EQ(runner.run_json("q"), Value({{"a", 1}}));
  server.answer("no json at all here");
  EXPECT_EQ(runner.run_json("q"), std::nullopt);
}

}  // namespace
}  // namespace kesto::llm
