// Integer tool arguments at the edges of the integer types: values past 32 bits never wrap
// into small or negative ones on their way to the stores, the graph depths are clamped by the
// graph store's own bounds, and what has no sensible meaning is refused with a message that
// names the argument.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>

#include "kesto/core/json.hpp"
#include "kesto/mcp/server.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/state.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::server {
namespace {

class FixedEmbedder : public Embedder {
 public:
  std::size_t dimension() override { return 3; }
  std::vector<Vector> embed(const std::vector<std::string>& texts) override {
    return std::vector<Vector>(texts.size(), Vector{1.0f, 0.0f, 0.0f});
  }
};

// Remembers the k of the last search and the limit of the last listing.
class RecordingStore : public VectorStore, public SupportsListing {
 public:
  void upsert(const std::vector<Chunk>&, const std::vector<Vector>&) override {}
  std::vector<Hit> search(const Vector&, const SearchOptions& options) override {
    std::lock_guard lock(mutex);
    last_k = options.k;
    return {};
  }
  std::vector<Hit> list(const ListOptions& options) override {
    std::lock_guard lock(mutex);
    last_limit = options.limit;
    return {Hit("42::chunk-0000", "42", "Ship the export", 0.0,
                Value{{"title", "Ship the export"}, {"changed_date", "2999-01-01T00:00:00Z"}})};
  }
  std::mutex mutex;
  std::optional<int> last_k;
  std::optional<std::int64_t> last_limit;
};

// Remembers the depth of the last traversal.
class RecordingGraph : public GraphStore {
 public:
  void upsert_nodes(const std::vector<GraphNode>&) override {}
  void upsert_edges(const std::vector<GraphEdge>&) override {}
  std::int64_t delete_nodes(const std::vector<std::string>&) override { return 0; }
  std::vector<GraphNode> neighbors(const std::string&, const NeighborOptions& options) override {
    last_depth = options.depth;
    return {};
  }
  std::optional<std::vector<GraphEdge>> path(const std::string&, const std::string&, int max_depth) override {
    last_depth = max_depth;
    return std::nullopt;
  }
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string&, int depth) override {
    last_depth = depth;
    return {};
  }
  Metadata stats() override { return Value::object(); }
  std::optional<int> last_depth;
};

struct Fixture {
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<RecordingGraph> graph = std::make_shared<RecordingGraph>();
  std::unique_ptr<ServerState> state;
  std::unique_ptr<mcp::McpServer> server;

  Fixture() {
    auto build = [store = store, graph = graph](const Settings& settings) {
      system::KestoSystem system;
      system.settings = settings;
      system.project_id = "001";
      system.environment = settings.environment;
      auto pipeline = std::make_shared<pipelines::DefaultPipeline>(std::make_shared<FixedEmbedder>(), store,
                                                                   pipelines::PipelineOptions{});
      system.specs = system.bugs = system.devops = system.code = pipeline;
      system.graph = graph;
      return system;
    };
    state = std::make_unique<ServerState>(build);
    Settings settings;
    settings.query_cache_ttl = 0;
    state->set_settings(settings);
    state->set_system(build(settings));
    state->set_local_transport(true);
    server = make_server(*state);
  }

  Value call(const std::string& tool, Value arguments) {
    mcp::RequestContext local;
    return server->tools().call(tool, arguments, local);
  }
};

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr int kIntMax = std::numeric_limits<int>::max();

// The argument values every case is tried with.
enum class Edge { two_31, two_32, int64_max, two_63, beyond_int64, minus_one, zero };

Value json_of(Edge edge) {
  switch (edge) {
    case Edge::two_31:
      return Value(std::int64_t{1} << 31);
    case Edge::two_32:
      return Value(std::int64_t{1} << 32);
    case Edge::int64_max:
      return Value(kInt64Max);
    case Edge::two_63:
      return Value(std::uint64_t{1} << 63);
    case Edge::beyond_int64:
      return json::parse("{\"n\": 18446744073709551616}")["n"];
    case Edge::minus_one:
      return Value(std::int64_t{-1});
    case Edge::zero:
      return Value(std::int64_t{0});
  }
  return Value();
}

const char* name_of(Edge edge) {
  switch (edge) {
    case Edge::two_31:
      return "2^31";
    case Edge::two_32:
      return "2^32";
    case Edge::int64_max:
      return "2^63-1";
    case Edge::two_63:
      return "2^63";
    case Edge::beyond_int64:
      return "2^64";
    case Edge::minus_one:
      return "-1";
    case Edge::zero:
      return "0";
  }
  return "?";
}

// What a call with the value must do: be refused with a message containing `refusal`, or be
// served with the store or graph seeing `seen`.
struct Outcome {
  Edge edge;
  std::optional<std::string> refusal;
  std::optional<std::int64_t> seen = std::nullopt;
};

enum class Observed { k, limit, depth, nothing };

struct ArgumentCase {
  const char* tool;
  const char* argument;
  Value others;
  Observed observed;
  std::vector<Outcome> outcomes;
};

std::vector<Outcome> k_outcomes() {
  const std::string range = "k must be between 1 and 1000";
  const std::string type = "parameter 'k' must be an integer";
  return {{Edge::two_31, range},      {Edge::two_32, range},    {Edge::int64_max, range}, {Edge::two_63, type},
          {Edge::beyond_int64, type}, {Edge::minus_one, range}, {Edge::zero, range}};
}

std::vector<Outcome> depth_outcomes(const std::string& name) {
  const std::string type = "parameter '" + name + "' must be an integer";
  return {{Edge::two_31, std::nullopt, kIntMax},
          {Edge::two_32, std::nullopt, kIntMax},
          {Edge::int64_max, std::nullopt, kIntMax},
          {Edge::two_63, type},
          {Edge::beyond_int64, type},
          {Edge::minus_one, std::nullopt, -1},
          {Edge::zero, std::nullopt, 0}};
}

TEST(IntegerArguments, EdgeValuesAreRefusedOrPassedWithoutWrapping) {
  const Value question{{"question", "export to CSV"}};
  const std::string hours_range = "hours must be between 0 and 878400";
  const std::string hours_type = "parameter 'hours' must be an integer";
  const std::string limit_type = "parameter 'limit' must be an integer";
  const std::vector<ArgumentCase> cases = {
      {"query_specs", "k", question, Observed::k, k_outcomes()},
      {"query_code", "k", question, Observed::k, k_outcomes()},
      {"query_bugs", "k", Value{{"symptom", "export hangs"}}, Observed::k, k_outcomes()},
      {"query_devops", "k", question, Observed::k, k_outcomes()},
      {"answer", "k", question, Observed::k, k_outcomes()},
      {"kesto_docs", "k", question, Observed::k, k_outcomes()},
      {"graph_neighbors", "depth", Value{{"node_id", "US-1042"}}, Observed::depth, depth_outcomes("depth")},
      {"graph_subgraph", "depth", Value{{"node_id", "US-1042"}}, Observed::depth, depth_outcomes("depth")},
      {"graph_path", "max_depth", Value{{"from_id", "US-1042"}, {"to_id", "BUG-2291"}}, Observed::depth,
       depth_outcomes("max_depth")},
      // Clamped to 1..500, then five rows fetched per item.
      {"list_devops",
       "limit",
       Value::object(),
       Observed::limit,
       {{Edge::two_31, std::nullopt, 2500},
        {Edge::two_32, std::nullopt, 2500},
        {Edge::int64_max, std::nullopt, 2500},
        {Edge::two_63, limit_type},
        {Edge::beyond_int64, limit_type},
        {Edge::minus_one, std::nullopt, 5},
        {Edge::zero, std::nullopt, 5}}},
      {"recent_devops",
       "limit",
       Value::object(),
       Observed::nothing,
       {{Edge::two_31, std::nullopt},
        {Edge::two_32, std::nullopt},
        {Edge::int64_max, std::nullopt},
        {Edge::two_63, limit_type},
        {Edge::beyond_int64, limit_type},
        {Edge::minus_one, "limit must be between 0 and 9223372036854775807, got -1"},
        {Edge::zero, std::nullopt}}},
      {"recent_devops",
       "hours",
       Value::object(),
       Observed::nothing,
       {{Edge::two_31, hours_range},
        {Edge::two_32, hours_range},
        {Edge::int64_max, hours_range + ", got 9223372036854775807"},
        {Edge::two_63, hours_type},
        {Edge::beyond_int64, hours_type},
        {Edge::minus_one, hours_range + ", got -1"},
        {Edge::zero, std::nullopt}}},
  };
  for (const auto& c : cases) {
    for (const auto& outcome : c.outcomes) {
      SCOPED_TRACE(std::string(c.tool) + " " + c.argument + "=" + name_of(outcome.edge));
      Fixture fixture;
      Value arguments = c.others;
      arguments[c.argument] = json_of(outcome.edge);
      Value result = fixture.call(c.tool, arguments);
      const std::string text = result["content"][0]["text"].get<std::string>();
      if (outcome.refusal) {
        EXPECT_TRUE(result["isError"].get<bool>()) << text;
        EXPECT_NE(text.find(*outcome.refusal), std::string::npos) << text;
        EXPECT_FALSE(fixture.store->last_k.has_value());
        EXPECT_FALSE(fixture.graph->last_depth.has_value());
        continue;
      }
      ASSERT_FALSE(result["isError"].get<bool>()) << text;
      const Value& out = result["structuredContent"];
      switch (c.observed) {
        case Observed::k:
          EXPECT_EQ(fixture.store->last_k, outcome.seen);
          break;
        case Observed::limit:
          EXPECT_EQ(fixture.store->last_limit, outcome.seen);
          break;
        case Observed::depth:
          EXPECT_EQ(fixture.graph->last_depth, outcome.seen);
          // The answer repeats the argument as given.
          EXPECT_EQ(out[c.argument], json_of(outcome.edge));
          break;
        case Observed::nothing:
          break;
      }
    }
  }
}

TEST(IntegerArguments, InRangeValuesReachTheStores) {
  Fixture fixture;
  Value served = fixture.call("query_specs", Value{{"question", "export to CSV"}, {"k", 1000}});
  ASSERT_FALSE(served["isError"].get<bool>()) << served.dump();
  EXPECT_EQ(fixture.store->last_k, 1000);
  served = fixture.call("query_specs", Value{{"question", "export to CSV"}, {"k", 1}});
  EXPECT_EQ(fixture.store->last_k, 1);
  // A k past the cap on either side of 32 bits is refused the same way.
  for (std::int64_t k : {std::int64_t{1001}, (std::int64_t{1} << 32) + 7}) {
    Value refused = fixture.call("query_specs", Value{{"question", "export to CSV"}, {"k", k}});
    EXPECT_TRUE(refused["isError"].get<bool>());
    EXPECT_NE(refused["content"][0]["text"].get<std::string>().find("got " + std::to_string(k)), std::string::npos);
  }

  // A look-back of a century still gives a calendar cut-off and lists the future-dated item.
  Value recent = fixture.call("recent_devops", Value{{"hours", 878400}, {"limit", kInt64Max}});
  ASSERT_FALSE(recent["isError"].get<bool>()) << recent.dump();
  const Value& out = recent["structuredContent"];
  EXPECT_EQ(out["hours"], 878400);
  EXPECT_EQ(out["since"].get<std::string>().size(), std::string("1926-12-26T00:00:00Z").size());
  EXPECT_EQ(out["count"], 1);
  Value none = fixture.call("recent_devops", Value{{"hours", 24}, {"limit", 0}});
  EXPECT_EQ(none["structuredContent"]["count"], 0);
}

}  // namespace
}  // namespace kesto::server
