#include "kesto/ingestion/agents/copilot/bugs_agent.hpp"

#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "llm/fake_runner.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

using kesto::testing::FakeRunner;
using kesto::testing::TempDir;
using kesto::testing::write_file;

TEST(BugsAgent, MissingFolder) {
  TempDir dir;
  CopilotBugsAgent agent(std::make_shared<FakeRunner>([](const std::string&, int) { return "{}"; }));
  try {
    agent.ingest(dir / "nope");
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "bugs source not found: " + (dir / "nope").string());
  }
}

TEST(BugsAgent, ModelRecordOverTheFileRecord) {
  TempDir dir;
  write_file(
      dir / "BUG-7.json",
      R"({"title": "Crash", "severity": "high", "files_touched": ["a.py"], "resolved_by": "ana", "epic": null})");
  auto runner = std::make_shared<FakeRunner>([](const std::string&, int) {
    return "```json\n{\"indexable\": true, \"title\": \"  Crash on save \", \"symptom\": \"app exits\", "
           "\"root_cause\": \"null deref\", \"fix_summary\": \"guard\", \"pattern_tags\": [\"null-handling\"], "
           "\"files_touched\": [\"a.py\", \"b.py\"], \"related_pr\": \"PR-9\"}\n```";
  });
  auto docs = CopilotBugsAgent(runner).ingest(dir.path());
  ASSERT_EQ(docs.size(), 1u);
  const auto& d = docs[0];
  EXPECT_EQ(d.id(), "BUG-7");
  EXPECT_EQ(d.text(),
            "# BUG-7 — Crash on save\n\n## Symptom\napp exits\n\n## Root Cause\nnull deref\n\n## Fix Summary\nguard"
            "\n\n## Pattern Tags\nnull-handling\n\n## Files Touched\n- a.py\n- b.py");
  Value expected = Value::parse(R"({"kind": "bug", "bug_id": "BUG-7", "title": "  Crash on save ", "severity": "high",
      "epic": null, "status": "", "related_spec": "", "related_adr": "", "related_pr": "PR-9",
      "files_touched": "a.py, b.py", "pattern_tags": "null-handling", "resolved": "", "resolved_by": "ana"})");
  EXPECT_EQ(kesto::json::dump(d.metadata()), kesto::json::dump(expected));
  ASSERT_EQ(runner->prompts().size(), 1u);
  EXPECT_NE(runner->prompts()[0].find("\n\n---\n\nFILE: BUG-7.json\n\nCONTENT:\n```json\n{\"title\": \"Crash\""),
            std::string::npos);
}

TEST(BugsAgent, NoiseAndFailuresSkipOneFileEach) {
  TempDir dir;
  for (const char* f : {"a.json", "b.json", "c.json", "d.json"}) write_file(dir / f, "{}");
  auto runner = std::make_shared<FakeRunner>([](const std::string& prompt, int) -> std::string {
    if (prompt.find("FILE: b.json") != std::string::npos) throw llm::CopilotRunnerError("boom");
    if (prompt.find("FILE: c.json") != std::string::npos) return R"({"indexable": false})";
    return R"({"indexable": true, "id": 42})";
  });
  kesto::LogCapture logs;
  auto docs = CopilotBugsAgent(runner).ingest(dir.path());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].id(), "42");
  EXPECT_EQ(docs[0].text(), "# 42 — ");
  EXPECT_TRUE(logs.contains("Copilot CLI failed on " + (dir / "b.json").string() + ": boom — skipping"));
  EXPECT_TRUE(logs.contains("Agent classified c.json as noise — skipping"));
}

}  // namespace
}  // namespace kesto::ingestion
