// The three DevOps write-back tools over MCP on kesto-server's HTTP path with real API-key
// access control: a read-only key is refused before anything is staged or sent, an admin key
// reaches the gated writer, whose result comes back unchanged, and a writer error becomes the
// tool's "<tool> failed: ..." answer. The board is a mock on 127.0.0.1.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kesto/core/json.hpp"
#include "support/http_session.hpp"
#include "support/mock_board.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;
using testing::kBoardToken;
using testing::McpSession;
using testing::MockBoard;
using testing::ScopedEnv;

class DevopsTools : public testing::IsolatedHomeTest {
 protected:
  MockBoard board;
  stdfs::path kesto_home = work.path() / "kesto-home";
  ScopedEnv home_env{"KESTO_HOME", kesto_home.string()};
  ScopedEnv read_keys{"KESTO_API_KEYS", "read-key-1"};
  ScopedEnv admin_keys{"KESTO_ADMIN_API_KEYS", "admin-key-1"};
  ScopedEnv org{"KESTO_DEVOPS_ORG", board.org() + "/"};
  ScopedEnv board_project{"KESTO_DEVOPS_PROJECT", "Atlas"};
  ScopedEnv project{"KESTO_PROJECT", "atlas"};
  ScopedEnv shared_pat{"AZURE_DEVOPS_PAT", std::nullopt};
  ScopedEnv project_pat{"AZURE_DEVOPS_PAT_ATLAS", kBoardToken};

  stdfs::path pending_dir() const { return kesto_home / "data" / "devops_write" / "pending"; }

  // Serves kesto-server over HTTP on a free loopback port while `probe` runs against it.
  void serve(const std::function<void(int port)>& probe) { EXPECT_EQ(testing::serve_over_http(probe), 0); }
};

const std::vector<std::pair<std::string, Value>> kCalls{
    {"devops_add_comment", Value{{"work_item_id", "WI-1042"}, {"text", "Vérifié en préprod."}, {"confirm", true}}},
    {"devops_update_state", Value{{"work_item_id", "1042"}, {"new_state", "Done"}, {"confirm", true}}},
    {"devops_create_task",
     Value{{"parent_id", "1042"}, {"title", "Backfill the audit trail"}, {"source", "triage-bot"}, {"confirm", true}}},
};

TEST_F(DevopsTools, AReadKeyIsRefusedAndAnAdminKeyStagesInStagedMode) {
  ScopedEnv mode("KESTO_DEVOPS_WRITE", "staged");
  serve([&](int port) {
    McpSession reader(port, "read-key-1");
    for (const auto& [tool, arguments] : kCalls) {
      EXPECT_EQ(reader.call(tool, arguments), (Value{{"error", "DevOps write-back requires an admin credential."}}))
          << tool;
    }
    EXPECT_FALSE(stdfs::exists(pending_dir()));

    McpSession admin(port, "admin-key-1");
    std::vector<std::string> staged;
    for (const auto& [tool, arguments] : kCalls) {
      Value result = admin.call(tool, arguments);
      EXPECT_EQ(result["applied"], false) << result.dump();
      EXPECT_EQ(result["reason"], "devops_write is 'staged' — preview only, no write performed.");
      ASSERT_TRUE(result.contains("staged_as")) << result.dump();
      staged.push_back(result["staged_as"].get<std::string>() + ".json");
    }
    EXPECT_EQ(admin.call("devops_add_comment", kCalls[0].second)["detail"]["text"],
              "Vérifié en préprod.\n\n[kesto:manual]");
    for (const std::string& name : staged) {
      ASSERT_TRUE(stdfs::exists(pending_dir() / name)) << name;
      EXPECT_EQ(testing::read_file(pending_dir() / name).find(kBoardToken), std::string::npos);
    }
  });
  EXPECT_TRUE(board.seen().empty());
}

TEST_F(DevopsTools, AnAdminKeyWritesInDirectModeOnlyWhenConfirmed) {
  ScopedEnv mode("KESTO_DEVOPS_WRITE", "direct");
  board.script("GET", "/contoso/Atlas/_apis/wit/workItems/1042/comments?api-version=7.1-preview.3",
               {200, R"({"comments": []})"});
  board.script("POST", "/contoso/Atlas/_apis/wit/workItems/1042/comments?api-version=7.1-preview.3",
               {200, R"({"id": 99})"});
  board.script("GET", "/contoso/Atlas/_apis/wit/workitems/1042?api-version=7.1",
               {200, R"({"fields": {"System.State": "Done"}})"});
  serve([&](int port) {
    McpSession reader(port, "read-key-1");
    EXPECT_EQ(reader.call("devops_add_comment", kCalls[0].second)["error"],
              "DevOps write-back requires an admin credential.");

    McpSession admin(port, "admin-key-1");
    Value unconfirmed =
        admin.call("devops_add_comment", Value{{"work_item_id", "1042"}, {"text", "Vérifié en préprod."}});
    EXPECT_EQ(unconfirmed["reason"], "confirm=False — explicit confirmation required before writing.");
    EXPECT_FALSE(unconfirmed.contains("staged_as"));

    EXPECT_EQ(
        admin.call("devops_add_comment", kCalls[0].second),
        (Value{
            {"applied", true}, {"action", "add_comment"}, {"wi_id", 1042}, {"comment_id", 99}, {"source", "manual"}}));
    Value state = admin.call("devops_update_state", kCalls[1].second);
    EXPECT_EQ(state["deduped"], true) << state.dump();

    // A 404 from the board, a bad source label and a bad id come back as the tool's error.
    Value failed = admin.call("devops_create_task", kCalls[2].second);
    ASSERT_TRUE(failed.contains("error")) << failed.dump();
    const std::string error = failed["error"].get<std::string>();
    EXPECT_EQ(error.rfind("devops_create_task failed: work item 1042: HTTP 404", 0), 0u) << error;
    EXPECT_EQ(error.find(kBoardToken), std::string::npos);
    Value bad_source = admin.call(
        "devops_update_state",
        Value{{"work_item_id", "1042"}, {"new_state", "Done"}, {"source", "x] [kesto:other"}, {"confirm", true}});
    EXPECT_EQ(bad_source["error"].get<std::string>().rfind("devops_update_state failed: invalid source ", 0), 0u)
        << bad_source.dump();
    Value bad_id = admin.call("devops_add_comment", Value{{"work_item_id", "WI-"}, {"text", "x"}});
    EXPECT_EQ(bad_id["error"].get<std::string>().rfind("devops_add_comment failed: ", 0), 0u) << bad_id.dump();
  });
  EXPECT_FALSE(stdfs::exists(pending_dir()));
  // Read key: nothing; admin: comments check, comment, item read, WIQL query (404).
  EXPECT_EQ(board.seen().size(), 4u);
}

// The project of kesto-server --project chooses the token and the board, as KESTO_PROJECT
// does, although the server never writes it into its environment.
TEST_F(DevopsTools, TheProjectFlagChoosesTheTokenAndTheBoard) {
  ScopedEnv mode("KESTO_DEVOPS_WRITE", "direct");
  ScopedEnv no_project("KESTO_PROJECT", std::nullopt);
  ScopedEnv no_board("KESTO_DEVOPS_PROJECT", std::nullopt);
  board.script("GET", "/contoso/atlas/_apis/wit/workItems/1042/comments?api-version=7.1-preview.3",
               {200, R"({"comments": []})"});
  board.script("POST", "/contoso/atlas/_apis/wit/workItems/1042/comments?api-version=7.1-preview.3",
               {200, R"({"id": 7})"});
  Value written;
  EXPECT_EQ(
      testing::serve_over_http(
          [&](int port) { written = McpSession(port, "admin-key-1").call("devops_add_comment", kCalls[0].second); },
          {"--project", "atlas"}),
      0);
  EXPECT_EQ(written["applied"], true) << written.dump();
  EXPECT_EQ(written["comment_id"], 7);
  EXPECT_EQ(board.seen().size(), 2u);
}

}  // namespace
}  // namespace kesto::server
