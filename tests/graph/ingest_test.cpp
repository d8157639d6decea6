#include "kesto/graph/ingest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "graph_test_util.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "support/test_support.hpp"

namespace kesto::graph {
namespace {

using testing::EdgeView;
using ::testing::ElementsAre;
using testing::NodeView;
using testing::view;

// Records the writes it is given and answers nothing else.
class RecordingStore : public GraphStore {
 public:
  std::vector<std::vector<GraphNode>> node_calls;
  std::vector<std::vector<GraphEdge>> edge_calls;

  void upsert_nodes(const std::vector<GraphNode>& nodes) override { node_calls.push_back(nodes); }
  void upsert_edges(const std::vector<GraphEdge>& edges) override { edge_calls.push_back(edges); }
  std::int64_t delete_nodes(const std::vector<std::string>&) override { return 0; }
  std::vector<GraphNode> neighbors(const std::string&, const NeighborOptions&) override { return {}; }
  std::optional<std::vector<GraphEdge>> path(const std::string&, const std::string&, int) override { return {}; }
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string&, int) override { return {}; }
  Metadata stats() override { return empty_metadata(); }
};

// Hands out prepared slices by document id; an id listed in `failing` throws.
class ScriptedExtractor : public GraphExtractor {
 public:
  std::map<std::string, GraphSlice> slices;
  std::set<std::string> failing;
  mutable std::vector<std::string> calls;

  GraphSlice extract(const Document& doc) const override {
    calls.push_back(doc.id());
    if (failing.count(doc.id())) throw ValueError("bad document " + doc.id());
    auto it = slices.find(doc.id());
    return it == slices.end() ? GraphSlice{} : it->second;
  }
};

TEST(IngestIntoGraph, EmptyBatchTouchesNothing) {
  RecordingStore store;
  ScriptedExtractor extractor;
  EXPECT_EQ(ingest_into_graph(store, extractor, {}), (GraphIngestSummary{0, 0, 0, 0}));
  EXPECT_TRUE(extractor.calls.empty());
  EXPECT_TRUE(store.node_calls.empty());
  EXPECT_TRUE(store.edge_calls.empty());
}

TEST(IngestIntoGraph, DeduplicatesTheBatchKeepingTheRichestNode) {
  ScriptedExtractor extractor;
  extractor.slices["WI-2"] = {
      {GraphNode("WI-2", "WorkItem", "Child"), GraphNode("WI-1", "WorkItem", ""),
       GraphNode("PR-5", "Spec", "tie first"), GraphNode("US-1", "Spec", "")},
      {GraphEdge("WI-1", "WI-2", "parent_of", {{"n", 1}}), GraphEdge("WI-2", "US-1", "references")}};
  extractor.slices["WI-1"] = {
      {GraphNode("WI-1", "WorkItem", "Parent", {{"state", "Active"}}), GraphNode("PR-5", "Bug", "tie second"),
       GraphNode("US-1", "Unknown", "")},
      {GraphEdge("WI-1", "WI-2", "parent_of", {{"n", 2}}), GraphEdge("WI-1", "WI-2", "blocks")}};
  RecordingStore store;
  auto summary = ingest_into_graph(store, extractor, {Document("WI-2", ""), Document("WI-1", "")});

  EXPECT_EQ(summary, (GraphIngestSummary{2, 4, 3, 0}));
  EXPECT_EQ(summary.to_value().dump(), R"({"docs":2,"nodes":4,"edges":3,"failed":0})");
  ASSERT_EQ(store.node_calls.size(), 1u);
  ASSERT_EQ(store.edge_calls.size(), 1u);
  EXPECT_THAT(view(store.node_calls[0]), ElementsAre(NodeView{"WI-2", "WorkItem", "Child"},   //
                                                     NodeView{"WI-1", "WorkItem", "Parent"},  //
                                                     NodeView{"PR-5", "Spec", "tie first"},   //
                                                     NodeView{"US-1", "Spec", ""}));
  EXPECT_THAT(view(store.edge_calls[0]), ElementsAre(EdgeView{"WI-1", "WI-2", "parent_of"},   //
                                                     EdgeView{"WI-2", "US-1", "references"},  //
                                                     EdgeView{"WI-1", "WI-2", "blocks"}));
  EXPECT_EQ(store.edge_calls[0][0].attrs(), (Metadata{{"n", 1}}));
}

TEST(IngestIntoGraph, AFailingDocumentIsIsolatedAndCounted) {
  ScriptedExtractor extractor;
  extractor.failing = {"WI-2"};
  extractor.slices["WI-1"] = {{GraphNode("WI-1", "WorkItem", "One")}, {}};
  extractor.slices["WI-3"] = {{GraphNode("WI-3", "WorkItem", "Three")}, {GraphEdge("WI-3", "WI-1", "blocks")}};
  RecordingStore store;
  LogCapture capture;
  auto summary =
      ingest_into_graph(store, extractor, {Document("WI-1", ""), Document("WI-2", ""), Document("WI-3", "")});

  EXPECT_EQ(summary, (GraphIngestSummary{3, 2, 1, 1}));
  EXPECT_EQ(extractor.calls, (std::vector<std::string>{"WI-1", "WI-2", "WI-3"}));
  auto records = capture.from("kesto.graph.ingest");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].message, "graph extraction failed for WI-2: bad document WI-2");
}

TEST(IngestIntoGraph, NothingToWriteCallsNoUpsert) {
  for (bool fail : {true, false}) {
    ScriptedExtractor extractor;
    if (fail) extractor.failing = {"WI-1", "WI-2"};
    RecordingStore store;
    LogCapture capture;
    auto summary = ingest_into_graph(store, extractor, {Document("WI-1", ""), Document("WI-2", "")});
    EXPECT_EQ(summary, (GraphIngestSummary{2, 0, 0, fail ? 2 : 0}));
    EXPECT_TRUE(store.node_calls.empty());
    EXPECT_TRUE(store.edge_calls.empty());
    EXPECT_EQ(capture.from("kesto.graph.ingest").size(), fail ? 2u : 0u);
  }
}

TEST(IngestIntoGraph, RealDocumentsIntoASqliteStore) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  GraphExtractor extractor;
  std::vector<Document> docs = {
      // The bug names the work item before the work item's own document arrives.
      Document("BUG-4", "", {{"kind", "bug"}, {"title", "Crash"}, {"related_pr", "PR-1"}, {"epic", "3"}}),
      Document("WI-8", "", {{"title", "Fix crash"}, {"state", "Done"}, {"related_bugs", "4"}, {"epic", "EPIC-3"}}),
      Document("src/app.ts", "// fixes BUG-4\nimport u from './util'",
               {{"kind", "code"}, {"language", "typescript"}, {"path", "src/app.ts"}}),
  };
  LogCapture capture;
  auto summary = ingest_into_graph(store, extractor, docs);
  // Nodes: BUG-4, PR-1, EPIC-3, WI-8, FILE-src/app.ts, FILE-src/util.ts.
  EXPECT_EQ(summary, (GraphIngestSummary{3, 6, 6, 0}));
  auto stats = store.stats();
  EXPECT_EQ(stats["total_nodes"], 6);
  EXPECT_EQ(stats["total_edges"], 6);
  EXPECT_TRUE(capture.from("kesto.graph.sqlite_store").empty());

  auto [nodes, edges] = store.subgraph("BUG-4", 1);
  std::map<std::string, GraphNode> by_id;
  for (const auto& n : nodes) by_id.emplace(n.id(), n);
  ASSERT_TRUE(by_id.count("BUG-4"));
  EXPECT_EQ(by_id.at("BUG-4").label(), "Crash");
  EXPECT_TRUE(by_id.count("WI-8"));
  EXPECT_TRUE(by_id.count("FILE-src/app.ts"));
}

TEST(IngestIntoGraph, AnEdgeToAnUnknownNodeIsCountedButSkippedByTheStore) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  ScriptedExtractor extractor;
  extractor.slices["WI-1"] = {{GraphNode("WI-1", "WorkItem", "")}, {GraphEdge("WI-1", "WI-404", "blocks")}};
  LogCapture capture;
  auto summary = ingest_into_graph(store, extractor, {Document("WI-1", "")});
  EXPECT_EQ(summary, (GraphIngestSummary{1, 1, 1, 0}));
  EXPECT_EQ(store.stats()["total_edges"], 0);
  EXPECT_TRUE(capture.contains("skipping edge WI-1 -[blocks]-> WI-404: one or both endpoints missing"));
}

TEST(IngestIntoGraph, StoreErrorsReachTheCaller) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path(), /*read_only=*/true);
  ScriptedExtractor extractor;
  extractor.slices["WI-1"] = {{GraphNode("WI-1", "WorkItem", "")}, {}};
  EXPECT_THROW(ingest_into_graph(store, extractor, {Document("WI-1", "")}), GraphDbError);
}

}  // namespace
}  // namespace kesto::graph
