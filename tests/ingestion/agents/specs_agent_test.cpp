#include "kesto/ingestion/agents/copilot/specs_agent.hpp"

#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/resources.hpp"
#include "llm/fake_runner.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

using kesto::testing::FakeRunner;
using kesto::testing::TempDir;
using kesto::testing::write_file;

// Answers with the record given for the file named after "FILE: ".
std::shared_ptr<FakeRunner> records_by_file(std::map<std::string, std::string> answers) {
  return std::make_shared<FakeRunner>([answers](const std::string& prompt, int) -> std::string {
    auto at = prompt.find("FILE: ");
    auto end = prompt.find('\n', at);
    std::string file = prompt.substr(at + 6, end - at - 6);
    auto it = answers.find(file);
    if (it == answers.end()) return "{\"indexable\": true}";
    if (it->second == "FAIL") throw llm::CopilotRunnerError("model down");
    return it->second;
  });
}

TEST(SpecsAgent, ListingOrderAndKinds) {
  TempDir dir;
  write_file(dir / "a-b.md", "x");
  write_file(dir / "a" / "z.md", "x");
  write_file(dir / ".hidden" / "h.md", "x");
  write_file(dir / "UPPER.MD", "x");
  write_file(dir / "notes.txt", "x");
  std::filesystem::create_directories(dir / "folder.md");
  std::vector<std::string> rel;
  for (const auto& p : iter_markdown(dir.path())) rel.push_back(relative_posix(p, dir.path()));
  EXPECT_EQ(rel, (std::vector<std::string>{".hidden/h.md", "a/z.md", "a-b.md"}));
}

TEST(SpecsAgent, MissingFolder) {
  TempDir dir;
  write_file(dir / "file.md", "x");
  CopilotSpecsAgent agent(records_by_file({}));
  for (auto path : {dir / "missing", dir / "file.md"}) {
    try {
      agent.ingest(path);
      FAIL();
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "specs source not found: " + path.string());
    }
  }
}

TEST(SpecsAgent, EmptyFolderMakesNoCall) {
  TempDir dir;
  write_file(dir / "readme.txt", "x");
  auto runner = records_by_file({});
  kesto::LogCapture logs;
  EXPECT_TRUE(CopilotSpecsAgent(runner).ingest(dir.path()).empty());
  EXPECT_TRUE(runner->prompts().empty());
  EXPECT_TRUE(logs.from("kesto.ingestion.agents.copilot.specs_agent").empty());
}

TEST(SpecsAgent, PromptLayout) {
  TempDir dir;
  write_file(dir / "a" / "b.md", "\xEF\xBB\xBF# Story\r\nline\r\n");
  auto runner = records_by_file({});
  CopilotSpecsAgent(runner).ingest(dir.path());
  ASSERT_EQ(runner->prompts().size(), 1u);
  const std::string instructions =
      kesto::resources::read_text("kesto.ingestion.agents.copilot.prompts", "specs.prompt.md");
  EXPECT_EQ(runner->prompts()[0],
            instructions + "\n\n---\n\nFILE: a/b.md\n\nCONTENT:\n```markdown\n# Story\nline\n\n```\n");
}

TEST(SpecsAgent, MinimalRecordDefaults) {
  TempDir dir;
  write_file(dir / "a" / "b.md", "  body as is \n\n");
  auto docs = CopilotSpecsAgent(records_by_file({})).ingest(dir.path());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].id(), "a/b.md");
  EXPECT_EQ(docs[0].text(), "  body as is \n\n");
  Metadata expected = Metadata::object();
  expected["source_file"] = "a/b.md";
  expected["kind"] = "spec";
  expected["lifecycle"] = "";
  for (const char* k : {"title", "epic", "status"}) expected[k] = "";
  for (const auto& k : TEMPLATE_SECTION_KEYS()) expected[k] = "";
  expected["template_compliance"] = "n/a";
  for (const char* k : {"related_bugs", "related_adrs", "related_files"}) expected[k] = "";
  expected["extracted_by"] = "copilot-cli";
  EXPECT_EQ(kesto::json::dump(docs[0].metadata()), kesto::json::dump(expected));  // order included
  EXPECT_EQ(docs[0].metadata().size(), 23u);
}

TEST(SpecsAgent, FullRecord) {
  TempDir dir;
  write_file(dir / "s.md", "original");
  auto record = R"({"indexable": true, "id": "US-12", "kind": "story", "lifecycle": " In_Progress ",
    "title": "Login", "epic": "EPIC-1", "status": "open", "user_story": "As a user",
    "acceptance_criteria": ["a", "b"], "template_compliance": {"score": 1},
    "related_bugs": ["BUG-1", "BUG-2"], "related_adrs": [], "related_files": ["src/a.py"],
    "body": "The body.\n\n\n"})";
  auto docs = CopilotSpecsAgent(records_by_file({{"s.md", record}})).ingest(dir.path());
  ASSERT_EQ(docs.size(), 1u);
  const auto& d = docs[0];
  EXPECT_EQ(d.id(), "US-12");
  EXPECT_EQ(d.text(), "# US-12 — Login\nEpic: EPIC-1\nRelated bugs: BUG-1, BUG-2\n\nThe body.");
  const auto& m = d.metadata();
  EXPECT_EQ(m["kind"], "story");
  EXPECT_EQ(m["lifecycle"], "in-progress");
  EXPECT_EQ(m["acceptance_criteria"], Value::parse(R"(["a", "b"])"));  // kept as the model gave it
  EXPECT_EQ(m["template_compliance"], Value::parse(R"({"score": 1})"));
  EXPECT_EQ(m["related_bugs"], "BUG-1, BUG-2");
  EXPECT_EQ(m["related_adrs"], "");
  EXPECT_EQ(m["related_files"], "src/a.py");
  EXPECT_EQ(m["source_file"], "s.md");
}

TEST(SpecsAgent, NoiseAndMissingRecords) {
  TempDir dir;
  const std::map<std::string, std::string> answers = {
      {"f1.md", R"({"indexable": "false"})"},  // a text counts as present
      {"f2.md", R"({"indexable": 0})"},
      {"f3.md", R"({"indexable": false})"},
      {"f4.md", R"({"indexable": null})"},
      {"f5.md", R"({"title": "no flag"})"},
      {"f6.md", R"([{"indexable": true}])"},
      {"f7.md", "I cannot help with that."},
      {"f8.md", R"({"indexable": true, "id": ""})"},
      {"f9.md", R"({"indexable": true, "id": 7})"},
  };
  for (const auto& [file, answer] : answers) write_file(dir / file, "text of " + file);
  kesto::LogCapture logs;
  auto docs = CopilotSpecsAgent(records_by_file(answers)).ingest(dir.path());
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"f1.md", "f8.md", "7"}));
  EXPECT_TRUE(logs.contains("Agent classified f2.md as noise — skipping"));
  EXPECT_TRUE(logs.contains("Agent classified f5.md as noise — skipping"));
  EXPECT_TRUE(logs.contains("No JSON record from agent for f6.md — skipping"));
  EXPECT_TRUE(logs.contains("No JSON record from agent for f7.md — skipping"));
}

TEST(SpecsAgent, OneFailedCallSkipsOneFile) {
  TempDir dir;
  for (const char* f : {"1.md", "2.md", "3.md"}) write_file(dir / f, f);
  kesto::LogCapture logs(LogLevel::warning);
  auto docs = CopilotSpecsAgent(records_by_file({{"2.md", "FAIL"}})).ingest(dir.path());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].id(), "1.md");
  EXPECT_EQ(docs[1].id(), "3.md");
  auto warnings = logs.from("kesto.ingestion.agents.copilot.specs_agent");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Copilot CLI failed on " + (dir / "2.md").string() + ": model down — skipping");
}

TEST(SpecsAgent, UnreadableFileSkipsOnlyItself) {
  TempDir dir;
  write_file(dir / "1.md", "ok");
  write_file(dir / "2.md", "bad \xff bytes");
  write_file(dir / "3.md", "ok");
  kesto::LogCapture logs(LogLevel::warning);
  auto docs = CopilotSpecsAgent(records_by_file({})).ingest(dir.path());
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_TRUE(logs.contains("Cannot read " + (dir / "2.md").string()));
}

TEST(SpecsAgent, DuplicateIdsAreKept) {
  TempDir dir;
  write_file(dir / "a.md", "a");
  write_file(dir / "b.md", "b");
  auto same = R"({"indexable": true, "id": "SPEC-1"})";
  auto docs = CopilotSpecsAgent(records_by_file({{"a.md", same}, {"b.md", same}})).ingest(dir.path());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].text(), "a");
  EXPECT_EQ(docs[1].text(), "b");
}

}  // namespace
}  // namespace kesto::ingestion

namespace kesto::ingestion {
namespace {

// The hosted runners cut a prompt at its first line of three dashes; a prompt file holding one
// would move the instructions into the user message.
TEST(ShippedPrompts, HoldNoSeparatorLine) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"kesto.ingestion.agents.copilot.prompts", "specs.prompt.md"},
      {"kesto.ingestion.agents.copilot.prompts", "bugs.prompt.md"},
      {"kesto.graph.prompts", "extract.prompt.md"},
  };
  for (const auto& [package, name] : files) {
    std::string text = "\n" + kesto::resources::read_text(package, name) + "\n";
    EXPECT_EQ(text.find("\n---\n"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kesto::ingestion
