// What the project tools tell a caller about its rights, and where the workspace default
// project is written: a caller without admin rights is told "read" wherever no grant map
// speaks for it, and the default lands in the .env of the folder the server runs in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "kesto/auth/caller.hpp"
#include "kesto/mcp/server.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/state.hpp"
#include "kesto/sources/bindings.hpp"
#include "kesto/system/registry.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

using Scopes = std::optional<std::set<std::string>>;

const Scopes kLocalOwner = std::nullopt;
const Scopes kReader = std::set<std::string>{auth::SCOPE_READ};
const Scopes kAdmin = std::set<std::string>{auth::SCOPE_READ, auth::SCOPE_ADMIN};

class ProjectAccess : public testing::IsolatedHomeTest {
 protected:
  fs::path kesto_home = work.path() / "kesto-home";
  ScopedEnv home_env{"KESTO_HOME", kesto_home.string()};
  ScopedEnv project_env{"KESTO_PROJECT", std::nullopt};
  fs::path folder = work.path() / "checkout";
  std::unique_ptr<ServerState> state;
  std::unique_ptr<mcp::McpServer> server;

  void SetUp() override {
    fs::create_directories(folder);
    fs::current_path(folder);
    Settings settings =
        Settings().with_values({{"persist_dir", Value((kesto_home / "data").string())}, {"project", Value("atlas")}});
    system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
    registry.ensure("atlas").add_environment("dev");
    registry.ensure("borealis").add_environment("dev");
    registry.save();
    state = std::make_unique<ServerState>();
    state->set_settings(settings);
    server = make_server(*state);
  }

  // The tool's answer for a caller holding `scopes` (none: the unbound local owner) and, when
  // given, a grant.
  Value call(const std::string& tool, Value arguments, const Scopes& scopes,
             std::optional<auth::Effective> grant = std::nullopt) {
    mcp::RequestContext local;
    if (scopes || grant) auth::bind_caller(local, auth::Caller{scopes, std::move(grant), std::nullopt});
    Value result = server->tools().call(tool, arguments, local);
    EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    return result["structuredContent"];
  }
};

TEST_F(ProjectAccess, ListAndUseReportReadToCallersWithoutAdminRights) {
  struct Case {
    const char* name;
    bool multiproject;
    Scopes scopes;
    const char* access;
  };
  const std::vector<Case> cases{
      {"single project, local owner", false, kLocalOwner, "write"},
      {"single project, read-only key", false, kReader, "read"},
      {"single project, admin key", false, kAdmin, "write"},
      {"local multi-project, local owner", true, kLocalOwner, "write"},
      {"local multi-project, read-only key", true, kReader, "read"},
      {"local multi-project, admin key", true, kAdmin, "write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv multiproject("KESTO_LOCAL_MULTIPROJECT", c.multiproject ? std::optional<std::string>("1") : std::nullopt);
    Value listed = call("list_projects", Value::object(), c.scopes);
    std::vector<std::string> slugs;
    for (const Value& entry : listed["projects"]) {
      slugs.push_back(entry["project"].get<std::string>());
      EXPECT_EQ(entry["access"], std::string(c.access)) << entry.dump();
    }
    const std::vector<std::string> expected =
        c.multiproject ? std::vector<std::string>{"atlas", "borealis"} : std::vector<std::string>{"atlas"};
    EXPECT_EQ(slugs, expected);
    const char* chosen = c.multiproject ? "borealis" : "atlas";
    Value used = call("use_project", Value{{"project", chosen}}, c.scopes);
    EXPECT_EQ(used, (Value{{"active_project", chosen}, {"access", c.access}}));
  }
}

TEST_F(ProjectAccess, DefaultProjectIsWrittenToTheEnvFileOfTheCurrentFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // the folder's .env before the call
    std::string expected_tail;
  };
  const std::vector<Case> cases{
      {"no .env in the folder yet", std::nullopt, "KESTO_PROJECT=borealis\n"},
      {"a .env with other keys", "KESTO_ENVIRONMENT=dev\nKESTO_TOP_K=8\n", "KESTO_PROJECT=borealis\n"},
  };
  const fs::path local_env = fs::absolute(folder / ".env");
  const fs::path home_env_file = kesto_home / ".env";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(local_env);
    write_file(home_env_file, "KESTO_PERSIST_DIR=" + (kesto_home / "data").string() + "\n");
    if (c.existing) write_file(local_env, *c.existing);

    Value set = call("default_project", Value{{"project", "borealis"}}, kLocalOwner);
    EXPECT_EQ(set["default_project"], "borealis");
    EXPECT_EQ(set["previous"], "atlas");
    EXPECT_EQ(set["persisted_to"], local_env.string());
    ASSERT_TRUE(fs::exists(local_env));
    const std::string written = read_file(local_env);
    if (c.existing) {
      EXPECT_EQ(written.rfind(*c.existing, 0), 0u) << written;
    }
    EXPECT_EQ(written.substr(written.size() - c.expected_tail.size()), c.expected_tail) << written;
    EXPECT_EQ(read_file(home_env_file).find("KESTO_PROJECT"), std::string::npos) << read_file(home_env_file);
    // The server sees the new default as its own KESTO_PROJECT; the process environment stays.
    EXPECT_EQ(state->config_value("KESTO_PROJECT"), "borealis");
    EXPECT_EQ(std::getenv("KESTO_PROJECT"), nullptr);
  }

  // A caller without admin rights changes no file.
  fs::remove(local_env);
  Value refused = call("default_project", Value{{"project", "borealis"}}, kReader);
  EXPECT_EQ(refused, (Value{{"error", "setting default_project requires an admin credential (kesto.admin)."}}));
  EXPECT_FALSE(fs::exists(local_env));
}

// What every project shares (the default project, the server's settings) is changed only by an
// admin whose grant covers every project; an admin of some projects is refused, and sees only
// the source bindings of its own projects.
TEST_F(ProjectAccess, ServerWideChangesNeedAnAdminOfEveryProject) {
  const auth::Effective project_admin{{"atlas"}, {"*"}, true};
  const auth::Effective global_admin{{"*"}, {"*"}, true};
  const fs::path local_env = fs::absolute(folder / ".env");
  struct Case {
    const char* tool;
    Value arguments;
  } changes[] = {
      {"default_project", Value{{"project", "borealis"}}},
      {"set_runtime_config", Value{{"key", "KESTO_TOP_K"}, {"value", "9"}}},
  };
  for (const Case& c : changes) {
    Value refused = call(c.tool, c.arguments, kAdmin, project_admin);
    ASSERT_TRUE(refused.contains("error")) << c.tool << ": " << refused;
    EXPECT_NE(refused["error"].get<std::string>().find("covers all projects"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(local_env)) << c.tool;
  }
  EXPECT_EQ(call("default_project", Value{{"project", "borealis"}}, kAdmin, global_admin)["default_project"],
            "borealis");

  const fs::path persist_dir = state->settings()->persist_dir;
  for (const char* project : {"atlas", "borealis"}) {
    sources::SourceBinding binding;
    binding.project = project;
    binding.kind = "code";
    binding.config = Value{{"path", (work.path() / project).string()}};
    sources::put_binding(persist_dir, binding);
  }
  auto listed = [&](const std::optional<auth::Effective>& grant) {
    std::set<std::string> projects;
    const Value answer = call("list_sources", Value::object(), kAdmin, grant);
    EXPECT_TRUE(answer.contains("sources")) << answer;
    for (const Value& binding : answer["sources"]) {
      projects.insert(binding["project"].get<std::string>());
    }
    return projects;
  };
  EXPECT_EQ(listed(project_admin), std::set<std::string>{"atlas"});
  EXPECT_EQ(listed(global_admin), (std::set<std::string>{"atlas", "borealis"}));
  EXPECT_EQ(listed(std::nullopt), (std::set<std::string>{"atlas", "borealis"}));
}

}  // namespace
}  // namespace kesto::server
