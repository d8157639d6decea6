#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kesto/auth/caller.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"
#include "kesto/mcp/server.hpp"
#include "kesto/server/identity.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

system::KestoSystem fake_system(const Settings& settings) {
  system::KestoSystem system;
  system.settings = settings;
  system.project_id = "001";
  system.environment = settings.environment;
  return system;
}

ToolBody echo_body() {
  return [](const mcp::ToolArguments& args, const CallContext&, ServerState&) -> Value { return args.all(); };
}

std::unique_ptr<mcp::McpServer> bare_server() {
  return std::make_unique<mcp::McpServer>(mcp::ServerIdentity{"kesto", "0", ""});
}

// The message register_tools fails with, or "" when it registers everything.
std::string registration_failure(const std::vector<ToolDeclaration>& declarations) {
  ServerState state(fake_system);
  auto server = bare_server();
  try {
    register_tools(*server, state, declarations);
  } catch (const ValueError& refused) {
    return refused.what();
  }
  return "";
}

TEST(ToolDeclarations, EveryDeclaredToolCarriesItsBody) {
  const auto& declarations = tool_declarations();
  ASSERT_EQ(declarations.size(), 41u);
  for (const auto& declaration : declarations) EXPECT_TRUE(declaration.body) << declaration.name;
  EXPECT_EQ(registration_failure(declarations), "");
}

// Every search text (a question, a symptom) has a length cap; the search tools all have one.
TEST(ToolDeclarations, SearchTextsHaveALengthCap) {
  std::size_t capped = 0;
  for (const auto& declaration : tool_declarations()) {
    for (const auto& param : declaration.params) {
      if (param.name != "question" && param.name != "symptom") continue;
      EXPECT_GT(param.max_chars, 0u) << declaration.name;
      EXPECT_LE(param.max_chars, 100000u) << declaration.name;
      ++capped;
    }
  }
  EXPECT_EQ(capped, 6u);
}

TEST(ToolDeclarations, StartUpFailsOnADuplicateNameOrAMissingBody) {
  const ToolDeclaration get_spec{
      "get_spec", "Retrieve a spec by its identifier.", {mcp::Param::text("spec_id")}, echo_body()};
  const ToolDeclaration get_bug{
      "get_bug", "Retrieve a bug by its identifier.", {mcp::Param::text("bug_id")}, echo_body()};
  const ToolDeclaration bodiless{"graph_stats", "Summary of the graph.", {}, ToolBody{}};
  struct Case {
    const char* what;
    std::vector<ToolDeclaration> declarations;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"distinct tools", {get_spec, get_bug}, ""},
      {"a name twice", {get_spec, get_bug, get_spec}, "tool already registered: get_spec"},
      {"a tool without a body", {get_spec, bodiless}, "tool graph_stats has no handler"},
  };
  for (const auto& c : cases) EXPECT_EQ(registration_failure(c.declarations), c.failure) << c.what;

  // The real table joined with one of its own tools again is refused the same way.
  std::vector<ToolDeclaration> doubled = tool_declarations();
  doubled.push_back(tool_declarations()[5]);
  EXPECT_EQ(registration_failure(doubled), "tool already registered: " + tool_declarations()[5].name);
}

TEST(ToolDeclarations, RegisteredBodiesRunWithTheirArguments) {
  ServerState state(fake_system);
  auto server = bare_server();
  register_tools(*server, state,
                 {{"get_bug", "Retrieve a bug by its identifier.", {mcp::Param::text("bug_id")}, echo_body()}});
  mcp::RequestContext context;
  Value result = server->tools().call("get_bug", Value{{"bug_id", "BUG-2291"}}, context);
  ASSERT_FALSE(result["isError"].get<bool>());
  EXPECT_EQ(result["structuredContent"]["bug_id"], "BUG-2291");
}

}  // namespace
}  // namespace kesto::server

namespace kesto::server {
namespace {
namespace registry_tests {

Value call(mcp::McpServer& server, const std::string& tool, Value arguments, const std::string& session = "") {
  mcp::RequestContext context;
  context.transport = session.empty() ? mcp::TransportKind::stdio : mcp::TransportKind::http;
  if (!session.empty()) {
    context.headers.add("Mcp-Session-Id", session);
    context.session_id = session;
    context.session_identity = session;
  }
  return server.tools().call(tool, arguments, context);
}

TEST(ToolRegistry, RegistersTheFortyOneToolsInOrder) {
  ServerState state(fake_system);
  auto server = make_server(state);
  const std::vector<std::string> expected = {"query_specs",
                                             "kesto_docs",
                                             "get_spec",
                                             "query_code",
                                             "get_code",
                                             "answer",
                                             "query_bugs",
                                             "get_bug",
                                             "query_devops",
                                             "list_devops",
                                             "recent_devops",
                                             "get_devops_item",
                                             "graph_neighbors",
                                             "graph_path",
                                             "graph_subgraph",
                                             "get_graph_node",
                                             "graph_stats",
                                             "audit_spec",
                                             "audit_spec_behavior",
                                             "audit_implemented_specs",
                                             "list_runtime_config",
                                             "set_runtime_config",
                                             "propose_memory",
                                             "kesto_info",
                                             "flush_axis",
                                             "rollback_zone",
                                             "list_projects",
                                             "use_project",
                                             "use_environment",
                                             "default_project",
                                             "link_devops",
                                             "link_source",
                                             "link_code",
                                             "devops_add_comment",
                                             "devops_update_state",
                                             "devops_create_task",
                                             "list_sources",
                                             "unlink_source",
                                             "sync_source",
                                             "ingest_document",
                                             "ingest_path"};
  Value listed = server->tools().list()["tools"];
  ASSERT_EQ(listed.size(), 41u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(listed[i]["name"], expected[i]) << i;
  for (const auto& tool : listed) EXPECT_FALSE(tool["description"].get<std::string>().empty());
  EXPECT_EQ(server->identity().name, "kesto");
  EXPECT_EQ(server->identity().instructions, instructions());
  // The folder ingest runs long, and so do the drift audits, which read the code tree and stop
  // when their client cancels or goes away.
  for (const auto& declaration : tool_declarations()) {
    const bool long_running = declaration.name == "ingest_path" || declaration.name == "audit_spec" ||
                              declaration.name == "audit_implemented_specs";
    EXPECT_EQ(declaration.long_running, long_running) << declaration.name;
  }
}

// name, parameter, schema type, nullable, default (absent: required)
struct ParamCase {
  const char* tool;
  const char* param;
  const char* type;
  bool nullable;
  std::optional<Value> default_value;
};

TEST(ToolRegistry, SchemasCarryTypesDefaultsAndRequiredFlags) {
  ServerState state(fake_system);
  auto server = make_server(state);
  const std::vector<ParamCase> cases = {
      {"query_specs", "question", "string", false, std::nullopt},
      {"query_specs", "k", "integer", true, Value(nullptr)},
      {"query_specs", "expand_graph", "boolean", false, Value(false)},
      {"kesto_docs", "k", "integer", false, Value(5)},
      {"answer", "axis", "string", false, Value("specs")},
      {"list_devops", "limit", "integer", false, Value(50)},
      {"recent_devops", "hours", "integer", false, Value(24)},
      {"graph_neighbors", "direction", "string", false, Value("both")},
      {"graph_path", "max_depth", "integer", false, Value(3)},
      {"graph_subgraph", "depth", "integer", false, Value(2)},
      {"propose_memory", "metadata", "object", true, Value(nullptr)},
      {"link_devops", "root_id", "integer", false, std::nullopt},
      {"link_devops", "location", "string", false, Value("cloud")},
      {"link_source", "config", "object", false, std::nullopt},
      {"link_code", "interval", "integer", false, Value(3600)},
      {"devops_create_task", "description", "string", false, Value("")},
      {"default_project", "project", "string", true, Value(nullptr)},
      {"ingest_path", "full", "boolean", false, Value(false)},
  };
  for (const auto& c : cases) {
    const mcp::ToolSpec* spec = server->tools().find(c.tool);
    ASSERT_NE(spec, nullptr) << c.tool;
    Value schema = mcp::ToolRegistry::input_schema(*spec);
    const Value& property = schema["properties"][c.param];
    std::string where = std::string(c.tool) + "." + c.param;
    if (c.nullable) {
      EXPECT_EQ(property["anyOf"][0]["type"], c.type) << where;
      EXPECT_EQ(property["anyOf"][1]["type"], "null") << where;
    } else {
      EXPECT_EQ(property["type"], c.type) << where;
    }
    std::set<std::string> required;
    if (schema.contains("required")) {
      for (const auto& name : schema["required"]) required.insert(name.get<std::string>());
    }
    EXPECT_EQ(required.count(c.param) == 1, !c.default_value.has_value()) << where;
    if (c.default_value) {
      EXPECT_TRUE(value_equal(property["default"], *c.default_value)) << where;
    }
  }
  // Parameter order follows the declarations.
  Value props = mcp::ToolRegistry::input_schema(*server->tools().find("query_devops"))["properties"];
  std::vector<std::string> names;
  for (auto it = props.begin(); it != props.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"question", "k", "state", "work_item_type", "expand_graph"}));
}

TEST(ToolRegistry, ParameterlessToolsAcceptNoArguments) {
  ServerState state(fake_system);
  auto server = make_server(state);
  // Before start-up each gets past argument checking to its own first refusal.
  for (const char* tool : {"graph_stats", "kesto_info", "list_runtime_config", "audit_implemented_specs"}) {
    Value result = call(*server, tool, Value());
    ASSERT_TRUE(result["isError"].get<bool>()) << tool;
    EXPECT_EQ(result["content"][0]["text"], "kesto-server tools were called before main() initialized the system.")
        << tool;
  }
  for (const char* tool : {"list_projects", "list_sources"}) {
    Value result = call(*server, tool, Value());
    ASSERT_FALSE(result["isError"].get<bool>()) << tool;
    EXPECT_EQ(result["structuredContent"]["error"], "server not initialized") << tool;
  }
}

TEST(UseEnvironment, RefusesBeforeStartUpAndKeepsSessionsApart) {
  ServerState state(fake_system);
  auto server = make_server(state);
  Value early = call(*server, "use_environment", Value{{"environment", "prd"}});
  EXPECT_EQ(early["structuredContent"]["error"], "server not initialized");

  Settings settings;
  settings.project = "alpha";
  state.set_settings(settings);
  Value a = call(*server, "use_environment", Value{{"environment", "prd"}}, "session-a");
  EXPECT_EQ(a["structuredContent"]["active_environment"], "prd");
  EXPECT_EQ(a["structuredContent"]["active_project"], "alpha");
  EXPECT_EQ(a["structuredContent"]["note"],
            "Session-scoped \u2014 resets on server restart. Use kesto-server --env to change the startup default.");
  call(*server, "use_environment", Value{{"environment", "qa1"}}, "session-b");
  EXPECT_EQ(state.session_environment("session-a"), "prd");
  EXPECT_EQ(state.session_environment("session-b"), "qa1");
  EXPECT_EQ(state.active_environment(settings, "session-c"), "dev");

  Value bad = call(*server, "use_environment", Value{{"environment", "Prod"}}, "session-a");
  EXPECT_EQ(bad["structuredContent"]["error"].get<std::string>().rfind("Invalid environment ", 0), 0u);
  EXPECT_EQ(state.session_environment("session-a"), "prd");
}

TEST(SessionKey, PrefersHeaderThenSessionObjectThenLocal) {
  mcp::RequestContext with_header;
  with_header.headers.add("mcp-session-id", "abc");
  with_header.session_identity = "abc";
  const auth::Caller nobody;
  const auth::Caller with_session{std::set<std::string>{auth::SCOPE_READ}, std::nullopt, std::string("s-7")};
  EXPECT_EQ(session_key(&with_header, nobody), "abc");
  EXPECT_EQ(session_key(&with_header, with_session), "abc");
  mcp::RequestContext stdio;
  stdio.session_identity = "stdio-1";
  EXPECT_EQ(session_key(&stdio, nobody), "obj-stdio-1");
  EXPECT_EQ(session_key(&stdio, with_session), "obj-stdio-1");
  mcp::RequestContext bare;
  EXPECT_EQ(session_key(&bare, nobody), "__local__");
  EXPECT_EQ(session_key(&bare, with_session), "s-7");
  EXPECT_EQ(session_key(nullptr, nobody), "__local__");
  EXPECT_EQ(session_key(nullptr, with_session), "s-7");
}

TEST(Identity, FixedTexts) {
  const std::string& text = instructions();
  EXPECT_EQ(text.rfind("Kesto - organizational memory for the current project.", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  std::size_t paragraphs = 1;
  for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++paragraphs;
  EXPECT_EQ(paragraphs, 6u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_NE(text.find("`query_devops`,    `list_devops`"), std::string::npos);

  Value guide = routing_guide();
  EXPECT_EQ(guide["use_graph_for"].size(), 5u);
  EXPECT_EQ(guide["use_vector_for"].size(), 3u);
  guide["use_graph_for"].clear();
  EXPECT_EQ(routing_guide()["use_graph_for"].size(), 5u);

  const std::string& hint = tty_usage_hint();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = hint.find('\n'); end != std::string::npos; end = hint.find('\n', start)) {
    lines.push_back(hint.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(start, hint.size());
  ASSERT_EQ(lines.size(), 14u);
  for (std::size_t empty : {1u, 5u, 11u}) EXPECT_TRUE(lines[empty].empty()) << empty;
  for (std::size_t i = 7; i <= 10; ++i) {
    EXPECT_EQ(lines[i].rfind("  ", 0), 0u);
    EXPECT_EQ(lines[i].find('('), 29u) << lines[i];
  }
}

}  // namespace registry_tests
}  // namespace
}  // namespace kesto::server
