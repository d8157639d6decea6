#include "kesto/graph/extractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_test_util.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/resources.hpp"
#include "support/test_support.hpp"

namespace kesto::graph {
namespace {

using testing::EdgeView;
using ::testing::ElementsAre;
using testing::NodeView;
using testing::view;

// A data root holding only the given extraction template, for the lifetime of the object.
class PromptRoot {
 public:
  explicit PromptRoot(const std::optional<std::string>& prompt) {
    if (prompt) kesto::testing::write_file(dir_.path() / "graph" / "prompts" / "extract.prompt.md", *prompt);
    resources::set_data_root_for_testing(dir_.path());
  }
  ~PromptRoot() { resources::set_data_root_for_testing({}); }

 private:
  kesto::testing::TempDir dir_;
};

// A model that answers every prompt with one fixed value and records the prompts.
struct FakeModel {
  std::optional<Value> answer;
  std::vector<std::string> prompts;

  JsonModelCall call() {
    return [this](const std::string& prompt) {
      prompts.push_back(prompt);
      return answer;
    };
  }
};

Document work_item() {
  return Document("WI-7", "The fix landed in PR-9.", {{"title", "Login"}, {"state", "Active"}, {"epic", "EPIC-1"}});
}

TEST(GraphExtractor, WithoutAModelGivesTheDeterministicSliceAndReadsNoFile) {
  PromptRoot root(std::nullopt);
  GraphExtractor extractor;
  EXPECT_FALSE(extractor.has_model());
  for (const auto& doc : {work_item(), Document("US-1", "", {{"related_adrs", "ADR-1"}}),
                          Document("a.py", "from .b import c", {{"kind", "code"}, {"language", "python"}})}) {
    EXPECT_EQ(extractor.extract(doc), extract_deterministic(doc)) << doc.id();
  }
}

TEST(GraphExtractor, AModelNeedsItsPromptTemplate) {
  PromptRoot root(std::nullopt);
  FakeModel model;
  EXPECT_THROW(GraphExtractor(model.call()), FileNotFoundError);
}

TEST(GraphExtractor, TheShippedTemplateIsFoundAndKeepsThePromptSplit) {
  std::string prompt = resources::read_text(EXTRACT_PROMPT_PACKAGE, EXTRACT_PROMPT_FILE);
  EXPECT_NE(prompt.find("\"nodes\""), std::string::npos);
  EXPECT_EQ(prompt.find("\n---\n"), std::string::npos);
}

TEST(GraphExtractor, OnlyWorkItemsAndBugsCostOneModelCall) {
  PromptRoot root("T");
  FakeModel model;
  model.answer = Value::object();
  GraphExtractor extractor(model.call());
  const std::pair<std::string, std::size_t> cases[] = {
      {"WI-42", 1}, {"BUG-7", 1}, {"wi-42", 0}, {" WI-42", 0}, {"ADR-3", 0}, {"EPIC-1", 0}, {"US-1", 0},
  };
  for (const auto& [id, calls] : cases) {
    model.prompts.clear();
    extractor.extract(Document(id, "body"));
    EXPECT_EQ(model.prompts.size(), calls) << id;
  }
  model.prompts.clear();
  extractor.extract(Document("src/WI-1.py", "", {{"kind", "code"}, {"language", "python"}}));
  EXPECT_TRUE(model.prompts.empty());
}

TEST(GraphExtractor, PromptLayout) {
  PromptRoot root("Instructions.\n");
  FakeModel model;
  GraphExtractor extractor(model.call());
  Document doc("WI-7", "Body line 1\nBody line 2",
               {{"title", "Grüße"},
                {"state", ""},
                {"severity", nullptr},
                {"priority", 0},
                {"source_file", "x.md"},
                {"assigned_to", "Jo"},
                {"id", "WI-7"}});
  EXPECT_EQ(extractor.build_prompt(doc),
            "Instructions.\n\n\n---\n\n## Document\n\n**id**: WI-7\n**metadata** (excerpt):\n```json\n"
            "{\n  \"id\": \"WI-7\",\n  \"title\": \"Grüße\",\n  \"assigned_to\": \"Jo\"\n}\n```\n\n"
            "**body**:\n```\nBody line 1\nBody line 2\n```\n");
  EXPECT_NE(extractor.build_prompt(Document("WI-1", "")).find("```json\n{}\n```"), std::string::npos);
}

TEST(GraphExtractor, MergesAValidatedAnswerBehindTheDeterministicSlice) {
  PromptRoot root("T");
  FakeModel model;
  model.answer = json::parse(R"({
    "nodes": [
      {"id": "  PR-9 ", "type": "pull request", "label": "  Fix login  ", "attrs": {"merged": true}},
      {"id": "PR-9", "type": "Spec", "label": "second"},
      {"id": "WI-7", "type": "Bug", "label": "model label"},
      {"id": "FILE-src/login.ts", "type": "Bug"},
      {"id": "wi-8", "type": "task"},
      {"id": "some phrase"},
      {"id": 12},
      "not an object",
      {"id": "WI-8", "type": "task", "attrs": ["x"]},
      {"id": "X-1"}
    ],
    "edges": [
      {"from": "PR-9", "to": "WI-7", "type": "Fixes", "attrs": {"confidence": 0.9}},
      {"from": "PR-9", "to": "PR-9", "type": "references"},
      {"from": "PR-9", "to": "FILE-src/login.ts", "attrs": "x"},
      {"from": "WI-7", "to": "EPIC-1", "type": "references"},
      {"from": "EPIC-1", "to": "WI-8", "type": "blocks"},
      {"from": "WI-8", "to": "X-1", "type": "is blocked by"},
      42
    ],
    "extra": "ignored"
  })");
  GraphExtractor extractor(model.call());
  LogCapture capture;
  auto [nodes, edges] = extractor.extract(work_item());

  EXPECT_THAT(view(nodes), ElementsAre(NodeView{"WI-7", "WorkItem", "Login"},             //
                                       NodeView{"EPIC-1", "Epic", ""},                    //
                                       NodeView{"PR-9", "PullRequest", "  Fix login  "},  //
                                       NodeView{"FILE-src/login.ts", "Bug", ""},          //
                                       NodeView{"WI-8", "WorkItem", ""},                  //
                                       NodeView{"X-1", "Unknown", ""}));
  EXPECT_EQ(nodes[0].attrs(), (Metadata{{"state", "Active"}}));
  EXPECT_EQ(nodes[2].attrs(), (Metadata{{"merged", true}}));
  EXPECT_TRUE(nodes[4].attrs().empty());
  EXPECT_THAT(view(edges), ElementsAre(EdgeView{"WI-7", "EPIC-1", "references"},             //
                                       EdgeView{"PR-9", "WI-7", "fixes"},                    //
                                       EdgeView{"PR-9", "PR-9", "references"},               //
                                       EdgeView{"PR-9", "FILE-src/login.ts", "related_to"},  //
                                       EdgeView{"WI-8", "X-1", "is_blocked_by"}));
  EXPECT_EQ(edges[1].attrs(), (Metadata{{"confidence", 0.9}}));
  EXPECT_TRUE(edges[3].attrs().empty());

  EXPECT_TRUE(capture.contains("agent: dropping node with invalid id 'wi-8' (doc=WI-7)"));
  EXPECT_TRUE(capture.contains("agent: dropping node with invalid id 'some phrase' (doc=WI-7)"));
  EXPECT_TRUE(capture.contains("agent: dropping node with invalid id 12 (doc=WI-7)"));
  EXPECT_TRUE(capture.contains(
      "agent: dropping edge WI-7 -[references]-> EPIC-1 on WI-7 (endpoint(s) not in extracted nodes)"));
  EXPECT_TRUE(
      capture.contains("agent: dropping edge EPIC-1 -[blocks]-> WI-8 on WI-7 (endpoint(s) not in extracted nodes)"));
}

struct FallbackCase {
  const char* name;
  std::optional<Value> answer;
  LogLevel level;
  std::string message;
};

TEST(GraphExtractor, AnUnusableAnswerCostsOnlyTheModelsShare) {
  PromptRoot root("T");
  const FallbackCase cases[] = {
      {"nothing", std::nullopt, LogLevel::info, "agentic extraction returned no JSON for WI-7"},
      {"an array", json::parse(R"([{"id": "PR-1"}])"), LogLevel::info, "agentic extraction returned no JSON for WI-7"},
      {"a text", Value("PR-1"), LogLevel::info, "agentic extraction returned no JSON for WI-7"},
      {"nodes as a number", json::parse(R"({"nodes": 3})"), LogLevel::warning, "agentic extraction raised on WI-7: "},
      {"nodes as true", json::parse(R"({"nodes": true})"), LogLevel::warning, "agentic extraction raised on WI-7: "},
      {"a node type that is no text", json::parse(R"({"nodes": [{"id": "PR-1", "type": ["x"]}]})"), LogLevel::warning,
       "agentic extraction raised on WI-7: "},
      {"an edge type that is no text",
       json::parse(R"({"nodes": [{"id": "PR-1"}], "edges": [{"from": "A-1", "to": "B-1", "type": 5}]})"),
       LogLevel::warning, "agentic extraction raised on WI-7: "},
  };
  const GraphSlice expected = extract_deterministic(work_item());
  for (const auto& c : cases) {
    FakeModel model;
    model.answer = c.answer;
    GraphExtractor extractor(model.call());
    LogCapture capture;
    EXPECT_EQ(extractor.extract(work_item()), expected) << c.name;
    auto records = capture.from("kesto.graph.extractor");
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, c.level) << c.name;
    EXPECT_EQ(records[0].message.rfind(c.message, 0), 0u) << c.name << ": " << records[0].message;
  }
}

TEST(GraphExtractor, EmptyOrUnwalkableListsGiveNoItems) {
  PromptRoot root("T");
  for (const char* answer : {R"({"nodes": 0, "edges": false})", R"({"nodes": "", "edges": []})",
                             R"({"nodes": "WI-1", "edges": {"from": "x"}})", R"({"nodes": null})", "{}"}) {
    FakeModel model;
    model.answer = json::parse(answer);
    GraphExtractor extractor(model.call());
    LogCapture capture;
    EXPECT_EQ(extractor.extract(work_item()), extract_deterministic(work_item())) << answer;
    EXPECT_TRUE(capture.from("kesto.graph.extractor").empty()) << answer;
  }
}

TEST(GraphExtractor, AFailingModelCallIsLoggedAndSkipped) {
  PromptRoot root("T");
  GraphExtractor extractor([](const std::string&) -> std::optional<Value> { throw RuntimeError("model timed out"); });
  LogCapture capture;
  EXPECT_EQ(extractor.extract(work_item()), extract_deterministic(work_item()));
  auto records = capture.from("kesto.graph.extractor");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].message, "agentic extraction raised on WI-7: model timed out");
}

TEST(GraphExtractor, DuplicateAnswerNodesKeepTheFirst) {
  PromptRoot root("T");
  FakeModel model;
  model.answer = json::parse(R"({"nodes": [{"id": "PR-1", "label": "first"}, {"id": "PR-1", "label": "second"}],
                                 "edges": [{"from": "PR-1", "to": "PR-1", "type": "x", "attrs": {"n": 1}},
                                           {"from": "PR-1", "to": "PR-1", "type": "x", "attrs": {"n": 2}}]})");
  GraphExtractor extractor(model.call());
  auto [nodes, edges] = extractor.extract(Document("BUG-1", ""));
  EXPECT_THAT(view(nodes), ElementsAre(NodeView{"BUG-1", "Bug", ""}, NodeView{"PR-1", "Unknown", "first"}));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].attrs(), (Metadata{{"n", 1}}));
}

}  // namespace
}  // namespace kesto::graph
