// list-models and test-runtime through the real program, against a loopback chat-completions
// and catalog stand-in and a stand-in for the coding-assistant program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "admin/admin_home.hpp"
#include "llm/mock_chat.hpp"

namespace kesto {
namespace {

using testing::MockChatServer;

const std::string kShortNamesUnmarked =
    "Kesto curated short-names:\n"
    "  claude-opus-4-6      → anthropic/claude-opus-4-6                \n"
    "  claude-sonnet-4-6    → anthropic/claude-sonnet-4-6              \n"
    "  gpt-4.1              → openai/gpt-4.1                           \n"
    "  gpt-4.1-mini         → openai/gpt-4.1-mini                      \n"
    "  gpt-5                → openai/gpt-5                             \n"
    "  gpt-5-mini           → openai/gpt-5-mini                        \n"
    "  gpt-5-nano           → openai/gpt-5-nano                        \n";

const std::string kDefaultAliases =
    "Configured family aliases:\n"
    "  gpt      → openai/gpt-5-mini                        (setting: gpt-5-mini) \n"
    "  claude   → anthropic/claude-sonnet-4-6              (setting: claude-sonnet-4-6) \n"
    "  sonnet   → anthropic/claude-sonnet-4-6              (setting: claude-sonnet-4-6) \n"
    "  opus     → anthropic/claude-opus-4-6                (setting: claude-opus-4-6) \n";

class ModelCommands : public testing::AdminHomeTest {
 protected:
  MockChatServer mock;

  process::Environment hosted(const std::string& token = "ghp_test_token_0001") {
    return {{"KESTO_GHMODELS_TOKEN", token},
            {"KESTO_GHMODELS_ENDPOINT", mock.url("/inference/chat/completions")},
            {"KESTO_GHMODELS_CATALOG_ENDPOINT", mock.url("/catalog/models")}};
  }

  // A stand-in for the assistant program: it answers what FAKE_MODE asks for.
  std::string fake_assistant() {
    const auto path = root / "fake-copilot";
    testing::write_file(path,
                        "#!/bin/sh\n"
                        "case \"$FAKE_MODE\" in\n"
                        "  fail) echo 'quota exhausted' >&2; exit 7 ;;\n"
                        "  *) cat ;;\n"
                        "esac\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
};

TEST_F(ModelCommands, ListWithoutTokenShowsTheHintsAndNoMarks) {
  auto r = admin({"list-models"}, {{"KESTO_GHMODELS_CATALOG_ENDPOINT", mock.url("/catalog/models")}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "(no token — skipping live catalog cross-check)\n"
            "set KESTO_GHMODELS_TOKEN / GH_TOKEN / GITHUB_TOKEN to enable it\n\n" +
                kDefaultAliases + "\n" + kShortNamesUnmarked);
  EXPECT_TRUE(mock.requests().empty());
}

TEST_F(ModelCommands, ListWithTokenMarksAgainstTheCatalog) {
  mock.catalog(200, R"([{"id": "openai/gpt-5-mini"}, {"id": "openai/gpt-4o"}, {"name": "meta/llama-3.3-70b"},
                        {"id": "anthropic/claude-sonnet-4-6"}, {"id": "mistral-ai/codestral-2501"}])");
  auto vars = hosted();
  vars["KESTO_FAMILY_CLAUDE"] = "openai/gpt-4o";
  vars["KESTO_FAMILY_SONNET"] = "claude";
  vars["KESTO_FAMILY_OPUS"] = "";
  auto r = admin({"list-models"}, vars);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Configured family aliases:\n"
            "  gpt      → openai/gpt-5-mini                        (setting: gpt-5-mini) [✓ in catalog]\n"
            "  claude   → openai/gpt-4o                            (setting: openai/gpt-4o) [✓ in catalog]\n"
            "  sonnet   → openai/gpt-4o                            (setting: claude) [✓ in catalog]\n"
            "  opus     → (unresolved: Empty or non-string model name.)\n"
            "\n"
            "Kesto curated short-names:\n"
            "  claude-opus-4-6      → anthropic/claude-opus-4-6                [✗ not in catalog]\n"
            "  claude-sonnet-4-6    → anthropic/claude-sonnet-4-6              [✓ in catalog]\n"
            "  gpt-4.1              → openai/gpt-4.1                           [✗ not in catalog]\n"
            "  gpt-4.1-mini         → openai/gpt-4.1-mini                      [✗ not in catalog]\n"
            "  gpt-5                → openai/gpt-5                             [✗ not in catalog]\n"
            "  gpt-5-mini           → openai/gpt-5-mini                        [✓ in catalog]\n"
            "  gpt-5-nano           → openai/gpt-5-nano                        [✗ not in catalog]\n"
            "\n"
            "Available in catalog but not in short-names (use --agentic <full-id> to access):\n"
            "  meta/llama-3.3-70b\n"
            "  mistral-ai/codestral-2501\n"
            "  openai/gpt-4o\n");
  ASSERT_EQ(mock.requests().size(), 1u);
  EXPECT_EQ(mock.last().method, "GET");
  EXPECT_EQ(mock.last().header("Authorization"), "Bearer ghp_test_token_0001");
  EXPECT_EQ(mock.last().header("User-Agent"), "kesto-admin/1.0");
}

TEST_F(ModelCommands, RejectedTokenWarnsAndListsWithoutMarks) {
  mock.catalog(401, R"({"message": "Bad credentials"})");
  auto vars = hosted();
  vars["KESTO_FAMILY_GPT"] = "copilot";
  auto r = admin({"list-models"}, vars);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Catalog API returned HTTP 401"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("no token"), std::string::npos);
  EXPECT_EQ(r.out.find("catalog]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Available in catalog"), std::string::npos);
  EXPECT_EQ(r.out.rfind("Configured family aliases:\n  gpt      → (unresolved: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("copilot"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  claude   → anthropic/claude-sonnet-4-6              (setting: claude-sonnet-4-6) \n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n\n" + kShortNamesUnmarked), std::string::npos) << r.out;
}

TEST_F(ModelCommands, RuntimeThroughTheHostedRunner) {
  mock.answer("  ok\n", "stop", Value{{"prompt_tokens", 17}, {"completion_tokens", 2}});
  auto r = admin({"test-runtime", "--agentic", "gpt-5", "--reasoning-effort", "high"}, hosted());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.rfind("Runner: ", 0), 0u) << r.out;
  const std::string tail = r.out.substr(r.out.find("\n") + 1);
  EXPECT_EQ(tail.rfind("Latency:        ", 0), 0u) << r.out;
  EXPECT_EQ(tail.substr(tail.find('s') - 3, 1), ".") << tail;  // two decimals
  EXPECT_NE(tail.find("s\nContent bytes:  5\nContent preview: 'ok'\n"), std::string::npos) << tail;
  EXPECT_EQ(r.out.find("ghp_test_token_0001"), std::string::npos);
  EXPECT_NE(r.err.find("GH Models call: model=openai/gpt-5"), std::string::npos) << r.err;

  ASSERT_EQ(mock.requests().size(), 1u);
  const Value body = mock.last().json();
  EXPECT_EQ(body["model"], "openai/gpt-5");
  EXPECT_EQ(body["reasoning_effort"], "high");
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"], "Reply with the single word 'ok' and nothing else.");

  // Without the option the settings' effort applies; a bare --agentic tests ghmodels_model.
  auto vars = hosted();
  vars["KESTO_GHMODELS_MODEL"] = "openai/gpt-4.1";
  auto plain = admin({"test-runtime", "--agentic"}, vars);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(mock.last().json()["model"], "openai/gpt-4.1");
  EXPECT_EQ(mock.last().json()["reasoning_effort"], "medium");
}

TEST_F(ModelCommands, PreviewIsCutQuotedAndCountsBytes) {
  const std::string para = "Prüfung — ";  // 10 code points, 13 bytes
  std::string reply = "\n";
  for (int i = 0; i < 30; ++i) reply += para;
  reply += "\n";
  mock.answer(reply);
  auto r = admin({"test-runtime"}, hosted());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nContent bytes:  " + std::to_string(reply.size()) + "\n"), std::string::npos) << r.out;
  std::string first200;
  for (int i = 0; i < 20; ++i) first200 += para;
  EXPECT_NE(r.out.find("\nContent preview: '" + first200 + "'\n"), std::string::npos) << r.out;

  mock.answer("it's\tfine\nreally");
  auto quoted = admin({"test-runtime"}, hosted());
  ASSERT_EQ(quoted.exit_code, 0) << quoted.err;
  EXPECT_NE(quoted.out.find("\nContent preview: \"it's\\tfine\\nreally\"\n"), std::string::npos) << quoted.out;
}

TEST_F(ModelCommands, RuntimeRefusalsAndFailures) {
  auto unknown = admin({"test-runtime", "--agentic", "llama"}, hosted());
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("Unknown model 'llama'. Available short-names: claude-opus-4-6, ", 0), 0u) << unknown.err;
  EXPECT_EQ(unknown.err.find("Unknown model", 1), std::string::npos) << "logged once: " << unknown.err;

  auto no_token = admin({"test-runtime", "--agentic", "gpt-5-nano"});
  EXPECT_EQ(no_token.exit_code, 2);
  EXPECT_EQ(no_token.out, "");
  EXPECT_EQ(no_token.err.rfind("Runner not ready: ", 0), 0u) << no_token.err;

  mock.reply(500, R"({"error": {"message": "upstream overloaded"}})");
  auto failed = admin({"test-runtime"}, hosted());
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out.rfind("Runner: ", 0), 0u);
  EXPECT_EQ(failed.out.find("Latency"), std::string::npos);
  EXPECT_NE(failed.err.find("Runtime call failed: "), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find("ghp_test_token_0001"), std::string::npos) << failed.err;
  EXPECT_EQ(mock.requests().size(), 1u) << "no retry";
}

TEST_F(ModelCommands, RuntimeThroughTheAssistantProgram) {
  auto missing = admin({"test-runtime", "--agentic", "copilot"}, {{"KESTO_COPILOT_BIN", (root / "absent").string()}});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Runner not ready: CopilotRunner(binary='" + (root / "absent").string() +
                             "', extra_args=['--no-stream'], use_stdin=True, timeout=180s)\n");

  const std::string assistant = fake_assistant();
  auto echoed =
      admin({"test-runtime", "--agentic", "copilot", "--reasoning-effort", "high"}, {{"KESTO_COPILOT_BIN", assistant}});
  ASSERT_EQ(echoed.exit_code, 0) << echoed.err;
  EXPECT_EQ(echoed.out.rfind("Runner: CopilotRunner(binary='" + assistant + "'", 0), 0u) << echoed.out;
  const std::string prompt = "Reply with the single word 'ok' and nothing else.";
  EXPECT_NE(echoed.out.find("\nContent bytes:  " + std::to_string(prompt.size()) + "\n"), std::string::npos)
      << echoed.out;
  EXPECT_NE(echoed.out.find("\nContent preview: \"" + prompt + "\"\n"), std::string::npos) << echoed.out;

  auto failing =
      admin({"test-runtime", "--agentic", "copilot"}, {{"KESTO_COPILOT_BIN", assistant}, {"FAKE_MODE", "fail"}});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_NE(failing.err.find("Runtime call failed: "), std::string::npos) << failing.err;
  EXPECT_NE(failing.err.find("quota exhausted"), std::string::npos) << failing.err;
}

TEST_F(ModelCommands, BareAgenticTestsTheConfiguredModelLikeNoFlag) {
  // No token: the GitHub Models runner of ghmodels_model is not ready, and says so for both.
  auto bare = admin({"test-runtime", "--agentic"});
  auto absent = admin({"test-runtime"});
  EXPECT_EQ(bare.exit_code, 2) << bare.err;
  EXPECT_EQ(absent.exit_code, 2) << absent.err;
  EXPECT_EQ(bare.err, absent.err);
  EXPECT_NE(bare.err.find("openai/gpt-5-mini"), std::string::npos) << bare.err;
}

}  // namespace
}  // namespace kesto
