#include "kesto/ingestion/code_summary.hpp"

#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "llm/fake_runner.hpp"

namespace kesto::ingestion {
namespace {

using kesto::testing::FakeRunner;

Document code_doc(const std::string& id, const std::string& text, Metadata metadata) {
  return Document(id, text, std::move(metadata));
}

TEST(CodeSummary, EmptyInput) {
  FakeRunner runner([](const std::string&, int) { return "x"; });
  kesto::LogCapture logs;
  EXPECT_TRUE(summarize_code_docs({}, runner).empty());
  EXPECT_TRUE(logs.contains("code enrichment: 0/0 summaries generated (English)"));
}

TEST(CodeSummary, SummaryDocumentsAndPrompt) {
  FakeRunner runner([](const std::string&, int) { return "\n\n  Il file avvia il server.  \n"; });
  std::vector<Document> docs{
      code_doc("src/app.py", "print(1)",
               Value::parse(R"({"kind": "code", "language": "python", "path": "src/app.py"})")),
      code_doc("lib/x", "y", Value::parse(R"({"path": ""})")),
      code_doc("lib/z", "z", Value::parse(R"({"language": ""})")),
  };
  auto out = summarize_code_docs(docs, runner, "Italian");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id(), "src/app.py#summary");
  EXPECT_EQ(out[0].text(), "Il file avvia il server.");
  EXPECT_EQ(
      kesto::json::dump(out[0].metadata()),
      R"({"kind": "code_summary", "language": "python", "summary_language": "Italian", "path": "src/app.py", "source_file": "src/app.py"})");
  EXPECT_EQ(out[1].metadata()["language"], "code");
  EXPECT_EQ(out[1].metadata()["path"], "lib/x");
  EXPECT_EQ(out[2].metadata()["language"], "");
  std::string expected_prompt = CODE_SUMMARY_SYSTEM;
  expected_prompt.replace(expected_prompt.find("{language}"), 10, "Italian");
  EXPECT_EQ(runner.prompts()[0], expected_prompt + "\n\n---\n\nFILE: src/app.py\n\nCONTENT:\n```\nprint(1)\n```\n");
  EXPECT_NE(runner.prompts()[0].find("IN Italian of what"), std::string::npos);
  EXPECT_NE(runner.prompts()[1].find("FILE: lib/x\n"), std::string::npos);
}

TEST(CodeSummary, LongTextIsCutByCharacters) {
  FakeRunner runner([](const std::string&, int) { return "summary"; });
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "\xc3\xa9";  // two bytes each
  summarize_code_docs({code_doc("a", text, Metadata::object())}, runner);
  std::string sent = runner.prompts()[0];
  auto start = sent.find("```\n") + 4;
  auto end = sent.rfind("\n```\n");
  EXPECT_EQ(sent.substr(start, end - start).size(), 16000u);  // 8000 characters
  summarize_code_docs({code_doc("a", "abc", Metadata::object())}, runner, "English", 0);
  EXPECT_NE(runner.prompts()[1].find("CONTENT:\n```\n\n```\n"), std::string::npos);
}

TEST(CodeSummary, FailuresSkipOneDocumentEach) {
  FakeRunner runner([](const std::string& prompt, int) -> std::string {
    if (prompt.find("FILE: b") != std::string::npos) throw llm::CopilotRunnerError("quota");
    if (prompt.find("FILE: c") != std::string::npos) throw std::runtime_error("odd");
    if (prompt.find("FILE: d") != std::string::npos) return " \n\t ";
    return "ok";
  });
  std::vector<Document> docs;
  for (const char* id : {"a", "b", "c", "d", "e"}) docs.push_back(code_doc(id, "x", Metadata::object()));
  kesto::LogCapture logs;
  auto out = summarize_code_docs(docs, runner);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id(), "a#summary");
  EXPECT_EQ(out[1].id(), "e#summary");
  EXPECT_TRUE(logs.contains("code summary failed for b: quota — skipping"));
  EXPECT_TRUE(logs.contains("code summary error for c: odd — skipping"));
  EXPECT_TRUE(logs.contains("empty code summary for d — skipping"));
  EXPECT_TRUE(logs.contains("code enrichment: 2/5 summaries generated (English)"));
}

}  // namespace
}  // namespace kesto::ingestion
