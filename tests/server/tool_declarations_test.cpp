#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/mcp/server.hpp"
#include "kesto/server/kesto_tools.hpp"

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
