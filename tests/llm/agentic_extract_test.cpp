#include "kesto/graph/agentic_extract.hpp"

#include <gtest/gtest.h>

#include "kesto/core/log.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/agents/base.hpp"

namespace kesto::graph::agentic {
namespace {

// A small stand-in for the graph vocabulary: the generic id shape, two type aliases.
Vocabulary test_vocabulary() {
  static const Regex generic_id("[A-Z][A-Z0-9_]*-.+");
  Vocabulary v;
  v.is_valid_id = [](std::string_view id) { return generic_id.full_match(id); };
  v.canonicalize_type = [](std::optional<std::string_view> raw) -> std::string {
    if (!raw || text::strip(*raw).empty()) return "Unknown";
    if (*raw == "task") return "WorkItem";
    return std::string(*raw);
  };
  v.canonicalize_edge_type = [](std::optional<std::string_view> raw) -> std::string {
    if (!raw || text::strip(*raw).empty()) return "related_to";
    return text::lower(*raw);
  };
  return v;
}

Slice deterministic_of(const Document& doc) {
  return {{GraphNode(doc.id(), "WorkItem", "own label", Value::parse(R"({"state": "Done"})")),
           GraphNode("EPIC-1", "Epic", "")},
          {GraphEdge("EPIC-1", doc.id(), "parent_of")}};
}

struct Model {
  std::vector<std::string> prompts;
  std::function<std::optional<Value>(const std::string&)> answer;
  ModelJsonCall call() {
    return [this](const std::string& p) {
      prompts.push_back(p);
      return answer(p);
    };
  }
};

std::optional<Value> json_of(const char* text) {
  return agents::extract_json(text);
}

TEST(AgenticExtract, OnlyWorkItemsAndBugsCostACall) {
  Model model;
  model.answer = [](const std::string&) { return json_of("{}"); };
  for (const char* id : {"ADR-3", "wi-42", " WI-1", "EPIC-1", "src/a.py"}) {
    Document doc(id, "body");
    auto det = deterministic_of(doc);
    EXPECT_EQ(extract_with_model(doc, det, "T", model.call(), test_vocabulary()), det) << id;
  }
  EXPECT_TRUE(model.prompts.empty());
  for (const char* id : {"WI-42", "BUG-7"})
    extract_with_model(Document(id, "b"), {}, "T", model.call(), test_vocabulary());
  EXPECT_EQ(model.prompts.size(), 2u);
  Document doc("WI-1", "b");
  EXPECT_EQ(extract_with_model(doc, deterministic_of(doc), "T", nullptr, test_vocabulary()), deterministic_of(doc));
}

TEST(AgenticExtract, PromptLayoutAndExcerpt) {
  Document doc("WI-9", "Body with ünïcode\nline 2",
               Value::parse(R"({"title": "Fix “quotes”", "state": "", "severity": null, "source_file": "x.md",
                                "parent_id": 0, "assigned_to": "ana@example.com", "id": "WI-9"})"));
  EXPECT_EQ(
      build_prompt("Template\n", doc),
      "Template\n\n\n---\n\n## Document\n\n**id**: WI-9\n**metadata** (excerpt):\n```json\n{\n  \"id\": \"WI-9\",\n"
      "  \"title\": \"Fix “quotes”\",\n  \"assigned_to\": \"ana@example.com\"\n}\n```\n\n**body**:\n```\n"
      "Body with ünïcode\nline 2\n```\n");
  EXPECT_NE(build_prompt("T", Document("WI-1", "b")).find("```json\n{}\n```"), std::string::npos);
}

TEST(AgenticExtract, AnswerValidation) {
  kesto::LogCapture logs;
  auto answer = Value::parse(R"({
    "nodes": [
      {"id": "  WI-100  ", "type": "task", "label": "  spaced label  ", "attrs": {"k": 1}},
      {"id": "wi-7", "type": "Bug"},
      {"id": "a phrase without dash"},
      {"id": 12},
      "not an object",
      {"id": "FILE-src/x.py", "type": "Bug", "attrs": [1, 2]},
      {"id": "PR-5", "label": 0},
      {"id": "WI-100", "label": "duplicate"}
    ],
    "edges": [
      {"from": "WI-100", "to": "FILE-src/x.py", "type": "Touches"},
      {"from": "WI-1", "to": "WI-100", "type": "mentions"},
      {"from": "PR-5", "to": "PR-5"},
      {"from": " PR-5 ", "to": "WI-100", "type": "fixes", "attrs": "x"},
      7
    ]})");
  auto [nodes, edges] = parse_agent_output(answer, "WI-1", test_vocabulary());
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0], GraphNode("WI-100", "WorkItem", "  spaced label  ", Value::parse(R"({"k": 1})")));
  EXPECT_EQ(nodes[1], GraphNode("FILE-src/x.py", "Bug", ""));
  EXPECT_EQ(nodes[2], GraphNode("PR-5", "Unknown", ""));
  EXPECT_EQ(nodes[3].label(), "duplicate");
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0], GraphEdge("WI-100", "FILE-src/x.py", "touches"));
  EXPECT_EQ(edges[1], GraphEdge("PR-5", "PR-5", "related_to"));
  EXPECT_EQ(edges[2], GraphEdge("PR-5", "WI-100", "fixes"));
  EXPECT_TRUE(logs.contains("agent: dropping node with invalid id 'wi-7' (doc=WI-1)"));
  EXPECT_TRUE(logs.contains("agent: dropping node with invalid id 'a phrase without dash' (doc=WI-1)"));
  EXPECT_TRUE(
      logs.contains("agent: dropping edge WI-1 -[mentions]-> WI-100 on WI-1 (endpoint(s) not in extracted nodes)"));
}

TEST(AgenticExtract, MergeKeepsTheDeterministicSide) {
  Document doc("BUG-3", "body");
  Model model;
  model.answer = [](const std::string&) {
    return json_of(R"({"nodes": [{"id": "BUG-3", "type": "Spec", "label": "model label"},
                                  {"id": "EPIC-1", "type": "Epic", "label": "x"},
                                  {"id": "PR-8", "type": "PullRequest"}],
                       "edges": [{"from": "EPIC-1", "to": "BUG-3", "type": "parent_of", "attrs": {"w": 1}},
                                 {"from": "PR-8", "to": "BUG-3", "type": "fixes"}]})");
  };
  auto [nodes, edges] = extract_with_model(doc, deterministic_of(doc), "T", model.call(), test_vocabulary());
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], deterministic_of(doc).first[0]);  // own label and attrs kept
  EXPECT_EQ(nodes[2].id(), "PR-8");
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0], GraphEdge("EPIC-1", "BUG-3", "parent_of"));  // no attrs from the model
  EXPECT_EQ(edges[1], GraphEdge("PR-8", "BUG-3", "fixes"));
}

TEST(AgenticExtract, ModelFailuresCostOnlyTheModelsShare) {
  Document doc("WI-5", "body");
  const auto det = deterministic_of(doc);
  struct Case {
    const char* name;
    std::function<std::optional<Value>(const std::string&)> answer;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"raises", [](const std::string&) -> std::optional<Value> { throw agents::CopilotRunnerError("rate limited"); },
       "agentic extraction raised on WI-5: rate limited"},
      {"nothing", [](const std::string&) { return std::optional<Value>(); },
       "agentic extraction returned no JSON for WI-5"},
      {"array", [](const std::string&) { return json_of("[1]"); }, "agentic extraction returned no JSON for WI-5"},
      {"nodes number", [](const std::string&) { return json_of(R"({"nodes": 5})"); },
       "agentic extraction raised on WI-5"},
      {"nodes true", [](const std::string&) { return json_of(R"({"edges": true})"); },
       "agentic extraction raised on WI-5"},
      {"type not text",
       [](const std::string&) { return json_of(R"({"nodes": [{"id": "PR-1", "type": 3}, {"id": "PR-2"}]})"); },
       "agentic extraction raised on WI-5"},
      {"edge type not text",
       [](const std::string&) {
         return json_of(R"({"nodes": [{"id": "PR-1"}], "edges": [{"from": "PR-1", "to": "PR-1", "type": ["x"]}]})");
       },
       "agentic extraction raised on WI-5"},
  };
  for (const auto& c : cases) {
    kesto::LogCapture logs;
    Model model;
    model.answer = c.answer;
    EXPECT_EQ(extract_with_model(doc, det, "T", model.call(), test_vocabulary()), det) << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
  }
  // A zero or empty "nodes" is simply no nodes.
  Model zero;
  zero.answer = [](const std::string&) { return json_of(R"({"nodes": 0, "edges": ""})"); };
  EXPECT_EQ(extract_with_model(doc, det, "T", zero.call(), test_vocabulary()), det);
}

}  // namespace
}  // namespace kesto::graph::agentic
