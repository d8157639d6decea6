#include "kesto/pipelines/answer.hpp"

#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "llm/fake_runner.hpp"

namespace kesto::pipelines::answer {
namespace {

using kesto::testing::FakeRunner;

TEST(Answer, NoHitsNeverTouchesTheRunner) {
  FakeRunner failing([](const std::string&, int) -> std::string { throw llm::CopilotRunnerError("no"); });
  auto result = synthesize("q", {}, &failing);
  EXPECT_EQ(kesto::json::dump(result),
            R"({"answer": "No relevant sources found for this question.", "sources": [], "grounded": false})");
  EXPECT_TRUE(failing.prompts().empty());
  EXPECT_EQ(synthesize("q", {}, nullptr)["grounded"], false);
}

TEST(Answer, SourcesBlockAndPrompt) {
  std::vector<Hit> hits{
      Hit("c1", "SPEC-1", "first text", 0.9),
      Hit("c2", "", "second", 0.5, Value::parse(R"({"path": "src/a.py"})")),
      Hit("c3", "", "", 0.1),
  };
  auto [prompt, sources] = build_prompt(" why? \n", hits);
  EXPECT_EQ(
      prompt,
      std::string(SYNTH_SYSTEM) +
          "\n\n---\n\nQUESTION:  why? \n\n\nSOURCES:\n[1] (SPEC-1)\nfirst text\n\n[2] (src/a.py)\nsecond\n\n[3] (?)\n");
  EXPECT_EQ(
      kesto::json::dump(sources),
      R"([{"n": 1, "doc_id": "SPEC-1", "chunk_id": "c1"}, {"n": 2, "doc_id": "src/a.py", "chunk_id": "c2"}, {"n": 3, "doc_id": "?", "chunk_id": "c3"}])");
}

TEST(Answer, TextIsCutByCharacters) {
  std::string accented;
  for (int i = 0; i < 901; ++i) accented += "\xc3\xa8";
  auto [block, sources] = build_sources({Hit("c", "d", accented, 1.0), Hit("c", "d", std::string(900, 'x'), 1.0)});
  std::string expected_first;
  for (int i = 0; i < 900; ++i) expected_first += "\xc3\xa8";
  EXPECT_EQ(block, "[1] (d)\n" + expected_first + "\n\n[2] (d)\n" + std::string(900, 'x'));
  EXPECT_EQ(build_sources({Hit("c", "d", "abc", 1.0)}, 0).first, "[1] (d)\n");
}

TEST(Answer, SynthesizeTrimsAndPassesErrors) {
  FakeRunner runner([](const std::string&, int) { return "\n  It is X [1].  \n"; });
  auto result = synthesize("q", {Hit("c1", "D", "t", 1.0)}, &runner);
  EXPECT_EQ(result["answer"], "It is X [1].");
  EXPECT_EQ(result["grounded"], true);
  EXPECT_EQ(result["sources"].size(), 1u);
  EXPECT_EQ(runner.prompts().size(), 1u);

  FakeRunner empty([](const std::string&, int) { return ""; });
  auto grounded = synthesize("q", {Hit("c1", "D", "t", 1.0)}, &empty);
  EXPECT_EQ(grounded["answer"], "");
  EXPECT_EQ(grounded["grounded"], true);

  FakeRunner failing([](const std::string&, int) -> std::string { throw llm::CopilotRunnerError("down"); });
  EXPECT_THROW(synthesize("q", {Hit("c1", "D", "t", 1.0)}, &failing), llm::CopilotRunnerError);
}

}  // namespace
}  // namespace kesto::pipelines::answer
