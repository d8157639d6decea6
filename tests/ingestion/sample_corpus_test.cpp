// The bundled sample corpus (examples/sample-corpus) through the real loaders and the graph's
// deterministic extraction: what the demo shows comes from keys the loaders read, so every bug
// carries its fix, the specs and work items name each other as graph edges, and the work items
// carry the fields the DevOps tools filter on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kesto/graph/deterministic.hpp"
#include "kesto/ingestion/bugs_loader.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/specs_loader.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kSample = stdfs::path(KESTO_TEST_FIXTURES) / ".." / ".." / "examples" / "sample-corpus";

using Edge = std::tuple<std::string, std::string, std::string>;

std::vector<Edge> edges_of(const std::vector<Document>& docs) {
  std::vector<Edge> out;
  for (const auto& doc : docs) {
    for (const auto& edge : graph::extract_deterministic(doc).second) {
      out.emplace_back(edge.from_id(), edge.type(), edge.to_id());
    }
  }
  return out;
}

template <typename Docs>
std::map<std::string, Document> by_id(Docs&& docs) {
  std::map<std::string, Document> out;
  for (const auto& doc : docs) out.emplace(doc.id(), doc);
  return out;
}

bool has(const std::vector<Edge>& edges, const Edge& edge) {
  return std::find(edges.begin(), edges.end(), edge) != edges.end();
}

TEST(SampleCorpus, EveryBugCarriesItsFixInTheIndexedText) {
  auto bugs = by_id(load_bugs(kSample / "bugs"));
  ASSERT_EQ(bugs.size(), 2u);
  for (const auto& [id, doc] : bugs) {
    for (const char* section : {"## Symptom\n", "## Root Cause\n", "## Fix Summary\n"}) {
      std::size_t at = doc.text().find(section);
      ASSERT_NE(at, std::string::npos) << id << " has no " << section << doc.text();
      std::size_t body = at + std::char_traits<char>::length(section);
      EXPECT_GT(doc.text().find('\n', body) == std::string::npos ? doc.text().size() - body
                                                                 : doc.text().find('\n', body) - body,
                10u)
          << id << ": " << section << "is empty";
    }
  }
  EXPECT_NE(bugs.at("BUG-214").text().find("FOR UPDATE SKIP LOCKED"), std::string::npos);
}

TEST(SampleCorpus, SpecsAndBugsNameEachOtherAsGraphEdges) {
  std::vector<Document> specs;
  for (auto& doc : load_specs(kSample / "specs")) specs.push_back(doc);
  std::vector<Document> bugs;
  for (auto& doc : load_bugs(kSample / "bugs")) bugs.push_back(doc);
  const std::vector<Edge> edges = edges_of(specs);
  const std::vector<Edge> bug_edges = edges_of(bugs);
  const Edge expected[] = {
      {"US-101", "references", "ADR-003"},  {"US-101", "references", "BUG-214"}, {"US-102", "references", "BUG-231"},
      {"ADR-003", "references", "BUG-214"}, {"US-101", "references", "EPIC-10"},
  };
  for (const auto& edge : expected) {
    EXPECT_TRUE(has(edges, edge)) << std::get<0>(edge) << " -" << std::get<1>(edge) << "-> " << std::get<2>(edge);
  }
  EXPECT_TRUE(has(bug_edges, {"BUG-214", "references", "EPIC-10"}));
  EXPECT_TRUE(has(bug_edges, {"BUG-214", "touches", "FILE-src/reservations.ts"}));
  EXPECT_TRUE(has(bug_edges, {"PERSON-mira-janssen", "affects", "BUG-214"}));
}

TEST(SampleCorpus, WorkItemsCarryTheFieldsTheDevopsToolsFilterOn) {
  auto items = by_id(load_devops(kSample / "devops"));
  ASSERT_EQ(items.size(), 2u);
  struct Expected {
    const char* id;
    const char* work_item_type;
    const char* state;
    const char* parent_id;
  } cases[] = {
      {"WI-88", "Feature", "Active", "EPIC-10"},
      {"WI-91", "Product Backlog Item", "New", "WI-88"},
  };
  for (const auto& c : cases) {
    const Metadata& meta = items.at(c.id).metadata();
    EXPECT_EQ(meta.value("work_item_type", ""), c.work_item_type) << c.id;
    EXPECT_EQ(meta.value("state", ""), c.state) << c.id;
    EXPECT_EQ(meta.value("parent_id", ""), c.parent_id) << c.id;
    EXPECT_TRUE(meta.contains("priority") && meta["priority"].is_number_integer()) << c.id << ": " << meta.dump();
    EXPECT_FALSE(meta.value("changed_date", "").empty()) << c.id;
  }
  std::vector<Document> docs;
  for (const auto& [id, doc] : items) docs.push_back(doc);
  const std::vector<Edge> edges = edges_of(docs);
  EXPECT_TRUE(has(edges, {"WI-88", "parent_of", "WI-91"}));
  EXPECT_TRUE(has(edges, {"EPIC-10", "parent_of", "WI-88"}));
}

}  // namespace
}  // namespace kesto::ingestion
