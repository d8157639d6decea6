#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/graph/nx_engine.hpp"

namespace kesto::graph {
namespace {

// A statistics map as the store reports it.
Value totals(std::int64_t nodes, std::int64_t edges) {
  Value stats = json::parse(R"({"db_path": "/srv/kesto/acme/graph/graph.db", "read_only": false,
                                "nodes_by_type": {"WorkItem": 1}, "edges_by_type": {"references": 1}})");
  stats["total_nodes"] = nodes;
  stats["total_edges"] = edges;
  return stats;
}

struct PlanCase {
  const char* name;
  std::string op;
  Value params;
  Value stats;
  bool interactive = true;
  std::optional<Metadata> materialized = {};
  std::int64_t native_max = GRAPH_NATIVE_VISIT_MAX;
  Tier tier = Tier::SQLITE_CTE;
  std::string note = {};
  bool degraded = false;
  Metadata extra = empty_metadata();
  // The one line logged, or none.
  std::optional<LogLevel> level = {};
  std::string logged = {};
};

Metadata cap(std::int64_t n) {
  return Metadata{{"subgraph_cap", n}};
}

const char* const kEmDash = "\u2014";

std::vector<PlanCase> plan_cases() {
  const Value none = empty_metadata();
  const Value pagerank_attrs = json::parse(R"({"pagerank": {"WI-1042": 0.12}})");
  const std::string dash = kEmDash;
  return {
      {"native op on empty statistics",
       "neighbors",
       none,
       none,
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       ""},
      {"native estimate above the limit",
       "subgraph",
       Value{{"max_depth", 3}},
       totals(1000, 40000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "depth clamped: estimated 64000 nodes exceeds 50000",
       true,
       empty_metadata(),
       LogLevel::warning,
       "graph planner: subgraph estimated 64000 nodes (depth=3, avg_degree=40.0) > native_visit_max=50000 " + dash +
           " clamping depth; result may be partial."},
      {"native estimate equal to the limit",
       "subgraph",
       Value{{"max_depth", 3}},
       totals(1000, 40000),
       true,
       {},
       64000,
       Tier::SQLITE_CTE,
       ""},
      {"depth wins over max_depth",
       "path",
       Value{{"depth", 1}, {"max_depth", 9}},
       totals(1000, 40000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       ""},
      {"max_depth alone is read by native ops",
       "stats",
       Value{{"max_depth", 9}},
       totals(1000, 40000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "depth clamped: estimated 262144000000000 nodes exceeds 50000",
       true,
       empty_metadata(),
       LogLevel::warning,
       "graph planner: stats estimated 262144000000000 nodes (depth=9, avg_degree=40.0) > native_visit_max=50000 " +
           dash + " clamping depth; result may be partial."},
      {"text and real depths convert",
       "neighbors",
       Value{{"depth", "3"}},
       totals(1000, 40000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "depth clamped: estimated 64000 nodes exceeds 50000",
       true,
       empty_metadata(),
       LogLevel::warning,
       "graph planner: neighbors estimated 64000 nodes (depth=3, avg_degree=40.0) > native_visit_max=50000 " + dash +
           " clamping depth; result may be partial."},
      {"a real depth is truncated",
       "neighbors",
       Value{{"depth", 2.9}},
       totals(1000, 40000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       ""},
      {"an average of exactly 1.0 gives depth plus one",
       "descendants",
       Value{{"depth", 3}},
       totals(250, 250),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::NETWORKX,
       "",
       false,
       cap(4)},
      {"analysis op above the cap, interactive",
       "ancestors",
       none,
       totals(1000, 30000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::NETWORKX,
       "subgraph truncated to 20000 nodes",
       true,
       cap(20000),
       LogLevel::warning,
       "graph planner: ancestors estimated 27000 nodes > nx_subgraph_max=20000 " + dash + " result will be truncated."},
      {"analysis op above the cap, offline",
       "ancestors",
       none,
       totals(1000, 30000),
       false,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::OFFLINE_BATCH,
       "ancestors: subgraph too large (27000 est.), defer offline"},
      {"analysis ops ignore max_depth",
       "cycles",
       Value{{"max_depth", 10}},
       totals(100, 1000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::NETWORKX,
       "",
       false,
       cap(1000)},
      {"analysis op within the cap keeps its estimate",
       "local_centrality",
       Value{{"depth", 3}},
       totals(100, 1000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::NETWORKX,
       "",
       false,
       cap(1000)},
      {"analysis estimate equal to the cap",
       "all_paths",
       Value{{"depth", 1}},
       totals(1, 20000),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::NETWORKX,
       "",
       false,
       cap(20000)},
      {"global op, interactive, with metrics at hand", "pagerank", none, none, true, pagerank_attrs,
       GRAPH_NATIVE_VISIT_MAX, Tier::OFFLINE_BATCH, "pagerank: global-scope, must be run offline (batch=True)"},
      {"global op, interactive",
       "global_components",
       none,
       none,
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::OFFLINE_BATCH,
       "global_components: global-scope, must be run offline (batch=True)"},
      {"global op, offline, with metrics at hand", "pagerank", none, none, false, pagerank_attrs,
       GRAPH_NATIVE_VISIT_MAX, Tier::OFFLINE_BATCH, "pagerank: global-scope offline batch"},
      {"global ops read neither params nor stats",
       "global_centrality",
       Value("not a map"),
       Value(7),
       false,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::OFFLINE_BATCH,
       "global_centrality: global-scope offline batch"},
      {"unclassified op",
       "shortest",
       none,
       none,
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "unclassified op 'shortest' narrowed to bounded traversal",
       false,
       empty_metadata(),
       LogLevel::info,
       "graph planner: unclassified op 'shortest' " + dash + " falling back to bounded SQLite traversal"},
      {"op names are case-sensitive",
       "Neighbors",
       Value{{"depth", Value()}},
       Value(),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "unclassified op 'Neighbors' narrowed to bounded traversal",
       false,
       empty_metadata(),
       LogLevel::info,
       "graph planner: unclassified op 'Neighbors' " + dash + " falling back to bounded SQLite traversal"},
      {"a name with a single quote is double-quoted",
       "owner's",
       none,
       none,
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "unclassified op \"owner's\" narrowed to bounded traversal",
       false,
       empty_metadata(),
       LogLevel::info,
       "graph planner: unclassified op \"owner's\" " + dash + " falling back to bounded SQLite traversal"},
      {"both quotes and a backslash are escaped",
       "a'b\"c\\d",
       none,
       none,
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "unclassified op 'a\\'b\"c\\\\d' narrowed to bounded traversal",
       false,
       empty_metadata(),
       LogLevel::info,
       "graph planner: unclassified op 'a\\'b\"c\\\\d' " + dash + " falling back to bounded SQLite traversal"},
      {"an overflowing power estimates 50001",
       "neighbors",
       Value{{"depth", 5000}},
       totals(10, 20),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "depth clamped: estimated 50001 nodes exceeds 50000",
       true,
       empty_metadata(),
       LogLevel::warning,
       "graph planner: neighbors estimated 50001 nodes (depth=5000, avg_degree=2.0) > native_visit_max=50000 " + dash +
           " clamping depth; result may be partial."},
      {"the overflow estimate passes a limit of 50001",
       "neighbors",
       Value{{"depth", 5000}},
       totals(10, 20),
       true,
       {},
       50001,
       Tier::SQLITE_CTE,
       ""},
      {"an estimate beyond 64 bits on a native op",
       "neighbors",
       Value{{"depth", 20}},
       totals(10, 100),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::SQLITE_CTE,
       "depth clamped: estimated 100000000000000000000 nodes exceeds 50000",
       true,
       empty_metadata(),
       LogLevel::warning,
       "graph planner: neighbors estimated 100000000000000000000 nodes (depth=20, avg_degree=10.0) > "
       "native_visit_max=50000 " +
           dash + " clamping depth; result may be partial."},
      {"an estimate beyond 64 bits on an analysis op, offline",
       "components",
       Value{{"depth", 20}},
       totals(10, 100),
       false,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::OFFLINE_BATCH,
       "components: subgraph too large (100000000000000000000 est.), defer offline"},
      {"an estimate beyond 64 bits on an analysis op, interactive",
       "components",
       Value{{"depth", 20}},
       totals(10, 100),
       true,
       {},
       GRAPH_NATIVE_VISIT_MAX,
       Tier::NETWORKX,
       "subgraph truncated to 20000 nodes",
       true,
       cap(20000),
       LogLevel::warning,
       "graph planner: components estimated 100000000000000000000 nodes > nx_subgraph_max=20000 " + dash +
           " result will be truncated."},
  };
}

TEST(GraphQueryPlanner, PlansEachCaseWithItsNoteAndLogLine) {
  for (const auto& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    GraphQueryPlanner planner(c.native_max);
    LogCapture capture;
    Plan plan = planner.plan(c.op, c.params, c.stats, c.interactive, c.materialized);
    EXPECT_EQ(tier_name(plan.tier), std::string(tier_name(c.tier)));
    EXPECT_EQ(plan.note, c.note);
    EXPECT_EQ(plan.degraded, c.degraded);
    EXPECT_EQ(plan.extra, c.extra);
    const auto records = capture.from("kesto.graph.nx_engine");
    if (!c.level) {
      EXPECT_THAT(records, ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, *c.level);
    EXPECT_EQ(records[0].message, c.logged);
  }
}

TEST(GraphQueryPlanner, NoPlanIsServedFromMaterializedMetrics) {
  GraphQueryPlanner planner;
  const Metadata attrs = json::parse(R"({"pagerank": {"BUG-2291": 0.4}, "computed_at": "2026-11-03"})");
  for (const char* op : {"pagerank", "global_centrality", "global_components"}) {
    EXPECT_FALSE(_is_fresh(attrs, op));
    EXPECT_EQ(planner.plan(op, empty_metadata(), empty_metadata(), true, attrs).tier, Tier::OFFLINE_BATCH) << op;
  }
}

TEST(GraphQueryPlanner, EachPlanOwnsANewExtraMap) {
  GraphQueryPlanner planner;
  Plan first = planner.plan("ancestors", empty_metadata(), totals(100, 1000));
  first.extra["subgraph_cap"] = 1;
  first.extra["seen"] = true;
  Plan second = planner.plan("ancestors", empty_metadata(), totals(100, 1000));
  EXPECT_EQ(second.extra, cap(1000));
  EXPECT_TRUE(planner.plan("neighbors", empty_metadata(), empty_metadata()).extra.empty());
}

struct BadInputCase {
  const char* name;
  std::string op;
  Value params;
  Value stats;
  const char* kind;
};

TEST(GraphQueryPlanner, BadDepthsAndTotalsReachTheCaller) {
  const Value stats = totals(100, 200);
  const std::vector<BadInputCase> cases = {
      {"a depth of none wins over max_depth", "neighbors", Value{{"depth", Value()}, {"max_depth", 3}}, stats,
       "TypeError"},
      {"a depth of none on an analysis op", "ancestors", Value{{"depth", Value()}}, stats, "TypeError"},
      {"a max_depth of none", "path", Value{{"max_depth", Value()}}, stats, "TypeError"},
      {"a decimal fraction in text", "neighbors", Value{{"depth", "2.5"}}, stats, "ValueError"},
      {"a word", "descendants", Value{{"depth", "deep"}}, stats, "ValueError"},
      {"a list", "subgraph", Value{{"depth", Value::array({2})}}, stats, "TypeError"},
      {"a boolean", "subgraph", Value{{"depth", true}}, stats, "TypeError"},
      {"params that are not a map", "neighbors", Value::array(), stats, "TypeError"},
      {"an edge total in words", "neighbors", empty_metadata(), Value{{"total_nodes", 10}, {"total_edges", "many"}},
       "TypeError"},
      {"a node total in words", "cycles", empty_metadata(), Value{{"total_nodes", "ten"}, {"total_edges", 3}},
       "TypeError"},
      {"statistics that are not a map", "cycles", empty_metadata(), Value::array({1, 2}), "TypeError"},
  };
  GraphQueryPlanner planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      planner.plan(c.op, c.params, c.stats);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST(GraphQueryPlanner, DepthConversion) {
  struct Case {
    Value depth;
    std::int64_t expected;
  };
  for (const auto& c : std::vector<Case>{{Value(4), 4},
                                         {Value(-2), -2},
                                         {Value(2.9), 2},
                                         {Value(-2.9), -2},
                                         {Value("3"), 3},
                                         {Value(" 12 "), 12},
                                         {Value("-1"), -1}}) {
    EXPECT_EQ(depth_value(c.depth), c.expected) << c.depth.dump();
  }
  EXPECT_THROW(depth_value(Value()), TypeError);
  EXPECT_THROW(depth_value(Value("")), ValueError);
  EXPECT_THROW(depth_value(Value(1e300)), ValueError);
}

TEST(GraphQueryPlanner, AverageDegreeAndVisitEstimates) {
  struct DegreeCase {
    Value stats;
    double expected;
  };
  for (const auto& c : std::vector<DegreeCase>{
           {empty_metadata(), 0.0},
           {Value{{"total_nodes", 1000}, {"total_edges", 40000}}, 40.0},
           {Value{{"total_nodes", 0}, {"total_edges", 10}}, 10.0},
           {Value{{"total_nodes", Value()}, {"total_edges", 10}}, 10.0},
           {Value{{"total_nodes", ""}, {"total_edges", 10}}, 10.0},
           {Value{{"total_nodes", 4}}, 0.0},
           {Value{{"total_nodes", 8}, {"total_edges", 4}}, 0.5},
       }) {
    EXPECT_DOUBLE_EQ(_avg_degree(c.stats), c.expected) << c.stats.dump();
  }

  struct EstimateCase {
    double avg;
    std::int64_t depth;
    const char* expected;
  };
  for (const auto& c : std::vector<EstimateCase>{
           {0.0, 1, "2"},
           {1.0, 3, "4"},
           {0.5, -3, "-2"},
           {40.0, 3, "64000"},
           {1.1, 3, "1"},
           {1.5, 0, "1"},
           {2.0, -1, "0"},
           {30.0, 3, "27000"},
           {2.0, 5000, "50001"},
           {10.0, 20, "100000000000000000000"},
           {2.0, 64, "18446744073709551616"},
           {1.0, INT64_MAX, "9223372036854775808"},
       }) {
    EXPECT_EQ(whole_number_text(_estimate_visited(c.avg, c.depth)), c.expected) << c.avg << " at depth " << c.depth;
  }
  // Far beyond every limit, yet still not the overflow value.
  EXPECT_GT(_estimate_visited(10.0, 300), static_cast<VisitEstimate>(INT64_MAX));
  EXPECT_EQ(whole_number_text(_estimate_visited(2.0, 1023)).size(), 308u);
}

}  // namespace
}  // namespace kesto::graph
