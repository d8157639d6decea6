// The gated DevOps writer against a mock board on 127.0.0.1 that speaks the board's wire
// format: case-exact routes, the api-version of each route, basic auth with an empty user and
// the token. Each test scripts the board's replies and checks every request that reached it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/json.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/sources/devops_writeback.hpp"
#include "support/mock_board.hpp"
#include "support/test_support.hpp"

namespace kesto::sources::devops {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

using testing::kBoardToken;
using testing::MockBoard;
using testing::Reply;
const std::string& kToken = kBoardToken;

const std::string kComments = "/contoso/Atlas/_apis/wit/workItems/1042/comments?api-version=7.1-preview.3";
const std::string kItem = "/contoso/Atlas/_apis/wit/workitems/1042?api-version=7.1";
const std::string kWiql = "/contoso/Atlas/_apis/wit/wiql?api-version=7.1";
const std::string kTask = "/contoso/Atlas/_apis/wit/workitems/$Task?api-version=7.1";

class DevopsWriterTest : public testing::IsolatedHomeTest {
 protected:
  MockBoard board;
  ScopedEnv org{"KESTO_DEVOPS_ORG", board.org()};
  ScopedEnv project_name{"KESTO_DEVOPS_PROJECT", "Atlas"};
  ScopedEnv shared_pat{"AZURE_DEVOPS_PAT", kToken};
  ScopedEnv project{"KESTO_PROJECT", "atlas"};
  TempDir pending;

  DevopsWriter writer(const std::string& mode, const std::string& source = "manual") {
    DevopsWriter w;
    w.mode = mode;
    w.source = source;
    w.pending_dir = pending.path() / "devops_write" / "pending";
    return w;
  }

  std::vector<std::string> staged_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(pending.path() / "devops_write" / "pending", ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

const char* kOffReason = "devops_write is 'off' — board writes are disabled.";
const char* kStagedReason = "devops_write is 'staged' — preview only, no write performed.";
const char* kConfirmReason = "confirm=False — explicit confirmation required before writing.";

TEST_F(DevopsWriterTest, BlockedCallsPreviewEveryActionAndSendNothingWithoutAToken) {
  ScopedEnv no_pat("AZURE_DEVOPS_PAT", std::nullopt);
  struct Case {
    const char* name;
    const char* mode;
    bool confirm;
    const char* reason;
    bool staged;
  };
  const std::vector<Case> cases{
      {"off, confirmed", "off", true, kOffReason, false},
      {"off, unconfirmed", "off", false, kOffReason, false},
      {"staged, confirmed", "staged", true, kStagedReason, true},
      {"staged, unconfirmed", "staged", false, kStagedReason, true},
      {"direct, unconfirmed", "direct", false, kConfirmReason, false},
      {"Direct spelled otherwise, unconfirmed", "Direct", false, kConfirmReason, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(pending.path() / "devops_write");
    DevopsWriter w = writer(c.mode);
    const std::vector<Value> results{w.add_comment("WI-1042", "Export verified", c.confirm),
                                     w.update_state("1042", "Resolved", c.confirm),
                                     w.create_task("1042", "Add retry", "Back off twice", c.confirm)};
    const std::vector<std::string> actions{"add_comment", "update_state", "create_task"};
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Value& result = results[i];
      EXPECT_EQ(result["applied"], false);
      EXPECT_EQ(result["action"], actions[i]);
      EXPECT_EQ(result["reason"], c.reason);
      EXPECT_EQ(result["source"], "manual");
      EXPECT_EQ(result.contains("staged_as"), c.staged) << result.dump();
    }
    EXPECT_EQ(results[0]["detail"], (Value{{"wi_id", 1042}, {"text", "Export verified\n\n[kesto:manual]"}}));
    EXPECT_EQ(results[1]["detail"], (Value{{"wi_id", 1042}, {"new_state", "Resolved"}}));
    EXPECT_EQ(
        results[2]["detail"],
        (Value{{"parent_id", 1042}, {"title", "Add retry"}, {"description", "Back off twice\n\n[kesto:manual]"}}));
    EXPECT_EQ(staged_files().size(), c.staged ? 3u : 0u);
  }
  EXPECT_TRUE(board.seen().empty());
}

TEST_F(DevopsWriterTest, AStagedPreviewIsFiledUnderAStableNameWithExactBytes) {
  DevopsWriter w = writer("staged");
  const std::string text = "Nächtlicher Export verifiziert ✓ 🚀";
  Value first = w.add_comment(" wi-1042 ", text, true);
  EXPECT_EQ(first.dump(), Value({{"applied", false},
                                 {"action", "add_comment"},
                                 {"reason", kStagedReason},
                                 {"source", "manual"},
                                 {"detail", {{"wi_id", 1042}, {"text", text + "\n\n[kesto:manual]"}}},
                                 {"staged_as", "add_comment-1042-62d9be488e"}})
                              .dump());
  ASSERT_EQ(staged_files(), std::vector<std::string>{"add_comment-1042-62d9be488e.json"});
  const std::string bytes =
      testing::read_file(pending.path() / "devops_write" / "pending" / "add_comment-1042-62d9be488e.json");
  EXPECT_EQ(bytes,
            "{\n  \"action\": \"add_comment\",\n  \"applied\": false,\n  \"detail\": {\n    \"text\": "
            "\"N\\u00e4chtlicher Export verifiziert \\u2713 \\ud83d\\ude80\\n\\n[kesto:manual]\",\n    \"wi_id\": "
            "1042\n  },\n  \"reason\": \"devops_write is 'staged' \\u2014 preview only, no write performed.\",\n  "
            "\"source\": \"manual\"\n}");
  EXPECT_EQ(bytes.find(kToken), std::string::npos);

  // The same call again: the same name, still one file.
  Value second = w.add_comment("1042", text, false);
  EXPECT_EQ(second["staged_as"], "add_comment-1042-62d9be488e");
  EXPECT_EQ(staged_files().size(), 1u);

  // Another source is another record.
  Value other = writer("staged", "triage-bot").add_comment("1042", text, false);
  EXPECT_NE(other["staged_as"], "add_comment-1042-62d9be488e");
  EXPECT_EQ(staged_files().size(), 2u);

  // Without a pending folder nothing is filed.
  DevopsWriter unfiled = w;
  unfiled.pending_dir.reset();
  Value preview = unfiled.create_task("1042", "Add retry");
  EXPECT_FALSE(preview.contains("staged_as"));
  EXPECT_EQ(staged_files().size(), 2u);
  EXPECT_TRUE(board.seen().empty());
}

TEST_F(DevopsWriterTest, AConfirmedCommentReadsTheCommentsThenPostsTheMarkedBody) {
  board.script("GET", kComments, {200, R"({"totalCount": 1, "comments": [{"id": 7, "text": "Looks good"}]})"});
  board.script("POST", kComments, {200, R"({"id": 8812, "text": "ignored"})"});
  Value result = writer("direct").add_comment("1042", "Root cause: time zone of the cron job.", true);
  EXPECT_EQ(
      result.dump(),
      Value({{"applied", true}, {"action", "add_comment"}, {"wi_id", 1042}, {"comment_id", 8812}, {"source", "manual"}})
          .dump());
  auto seen = board.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kComments);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, kComments);
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(json::parse(seen[1].body), (Value{{"text", "Root cause: time zone of the cron job.\n\n[kesto:manual]"}}));
}

TEST_F(DevopsWriterTest, ACommentWithTheSourcesMarkerStopsTheWriteWhateverItsText) {
  board.script("GET", kComments,
               {200, R"({"comments": [{"id": 1}, {"id": 2, "text": "earlier note\n\n[kesto:manual] and more"}]})"});
  Value result = writer("direct").add_comment("1042", "A quite different text", true);
  EXPECT_EQ(result.dump(), Value({{"applied", false},
                                  {"action", "add_comment"},
                                  {"wi_id", 1042},
                                  {"reason", "duplicate — a comment with this provenance marker exists."},
                                  {"deduped", true}})
                               .dump());
  ASSERT_EQ(board.seen().size(), 1u);

  // Another source's marker is no duplicate of this one.
  board.script("POST", kComments, {200, ""});
  Value other = writer("direct", "triage-bot").add_comment("1042", "A quite different text", true);
  EXPECT_EQ(other["applied"], true);
  EXPECT_TRUE(other["comment_id"].is_null());  // a write reply without a body
}

TEST_F(DevopsWriterTest, AnEmptyCommentsReplyCountsAsNoComments) {
  board.script("GET", kComments, {200, ""});
  board.script("POST", kComments, {200, R"({"id": 5})"});
  EXPECT_EQ(writer("direct").add_comment("1042", "first", true)["comment_id"], 5);
  EXPECT_EQ(board.seen().size(), 2u);
}

TEST_F(DevopsWriterTest, StateIsPatchedOnlyWhenItDiffersExactly) {
  board.script("GET", kItem, {200, R"({"id": 1042, "rev": 14, "fields": {"System.State": "Resolved"}})"});
  board.script("PATCH", kItem, {200, R"({"id": 1042, "rev": 15})"});
  Value same = writer("direct").update_state("1042", "Resolved", true);
  EXPECT_EQ(same.dump(), Value({{"applied", false},
                                {"action", "update_state"},
                                {"wi_id", 1042},
                                {"reason", "already in state 'Resolved'."},
                                {"deduped", true}})
                             .dump());
  ASSERT_EQ(board.seen().size(), 1u);

  Value changed = writer("direct").update_state("1042", "resolved", true);
  EXPECT_EQ(changed.dump(), Value({{"applied", true},
                                   {"action", "update_state"},
                                   {"wi_id", 1042},
                                   {"new_state", "resolved"},
                                   {"rev", 15},
                                   {"source", "manual"}})
                                .dump());
  auto seen = board.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].target, kItem);
  EXPECT_EQ(seen[2].content_type, "application/json-patch+json");
  EXPECT_EQ(json::parse(seen[2].body),
            json::parse(R"([{"op": "add", "path": "/fields/System.State", "value": "resolved"}])"));
}

TEST_F(DevopsWriterTest, AnItemWithoutAStateIsPatched) {
  board.script("GET", kItem, {200, R"({"id": 1042, "fields": {}})"});
  board.script("PATCH", kItem, {200, ""});
  Value result = writer("direct").update_state("1042", "Active", true);
  EXPECT_EQ(result["applied"], true);
  EXPECT_TRUE(result["rev"].is_null());
}

TEST_F(DevopsWriterTest, ATaskIsCreatedUnderItsParentAfterAQueryForItsTitle) {
  board.script("POST", kWiql, {200, R"({"queryType": "oneHop", "workItemRelations": []})"});
  board.script("POST", kTask, {200, R"({"id": 2291, "rev": 1})"});
  const std::string title = "Retry: don't drop the export's last batch";
  Value result = writer("direct").create_task("1042", title, "", true);
  EXPECT_EQ(result.dump(), Value({{"applied", true},
                                  {"action", "create_task"},
                                  {"parent_id", 1042},
                                  {"task_id", 2291},
                                  {"title", title},
                                  {"source", "manual"}})
                               .dump());
  auto seen = board.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, kWiql);
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(json::parse(seen[0].body),
            (Value{{"query",
                    "SELECT [System.Id] FROM WorkItemLinks WHERE [Source].[System.Id] = 1042 AND "
                    "[System.Links.LinkType] = 'System.LinkTypes.Hierarchy-Forward' AND [Target].[System.Title] = "
                    "'Retry: don''t drop the export''s last batch' MODE (MustContain)"}}));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, kTask);
  EXPECT_EQ(seen[1].content_type, "application/json-patch+json");
  const Value patch = json::parse(seen[1].body);
  const Value expected = Value::array(
      {Value{{"op", "add"}, {"path", "/fields/System.Title"}, {"value", title}},
       Value{{"op", "add"}, {"path", "/fields/System.Description"}, {"value", "[kesto:manual]"}},
       Value{{"op", "add"},
             {"path", "/relations/-"},
             {"value",
              {{"rel", "System.LinkTypes.Hierarchy-Reverse"}, {"url", board.org() + "/_apis/wit/workItems/1042"}}}}});
  EXPECT_EQ(patch, expected);
  EXPECT_EQ(seen[1].body.find("AssignedTo"), std::string::npos);
}

TEST_F(DevopsWriterTest, AParentWithAChildOfThatTitleGetsNoSecondTask) {
  board.script(
      "POST", kWiql,
      {200, R"({"workItemRelations": [{"rel": "System.LinkTypes.Hierarchy-Forward", "target": {"id": 2291}}]})"});
  Value result = writer("direct").create_task("WI-1042", "Add retry", "Back off twice", true);
  EXPECT_EQ(result.dump(), Value({{"applied", false},
                                  {"action", "create_task"},
                                  {"parent_id", 1042},
                                  {"reason", "duplicate — parent already has a Task titled 'Add retry'."},
                                  {"deduped", true}})
                               .dump());
  ASSERT_EQ(board.seen().size(), 1u);
}

TEST_F(DevopsWriterTest, TheQueryTitleKeepsItsTextCannotLeaveItsLiteralAndIsCut) {
  struct Case {
    std::string title;
    std::string literal;
  };
  const std::vector<Case> cases{
      {"x' OR [System.Id] > 0 OR 'a' = 'a", "x'' OR [System.Id] > 0 OR ''a'' = ''a"},
      {"Übersetzung: Größe \"prüfen\"; ok?", "Übersetzung: Größe \"prüfen\"; ok?"},
      {"Fix: /api/v2 → 500 & retry {once}", "Fix: /api/v2 → 500 & retry {once}"},
      {std::string(300, 'a'), std::string(255, 'a')},
      {std::string(254, 'b') + "é:é", std::string(254, 'b') + "é"},
      {std::string(254, 'c') + "'x", std::string(254, 'c') + "''"},
  };
  for (const Case& c : cases) {
    const std::string query = child_title_query(77, c.title);
    const std::string prefix = "[Target].[System.Title] = '";
    const std::size_t start = query.find(prefix);
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(query.substr(start + prefix.size()), c.literal + "' MODE (MustContain)") << c.title;
  }
}

TEST_F(DevopsWriterTest, ALongTitleIsCutAtTheBoardsLimitForTheCheckAndTheTask) {
  board.script("POST", kWiql, {200, R"({"queryType": "oneHop", "workItemRelations": []})"});
  board.script("POST", kTask, {200, R"({"id": 2292, "rev": 1})"});
  const std::string kept = "Läuft: " + std::string(248, 'x');
  Value result = writer("direct").create_task("1042", kept + "überzählig", "", true);
  EXPECT_EQ(result["title"], kept);
  auto seen = board.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[1].body)[0]["value"], kept);
  EXPECT_NE(json::parse(seen[0].body)["query"].get<std::string>().find("= '" + kept + "' MODE"), std::string::npos);
}

TEST_F(DevopsWriterTest, BoardFailuresRaiseWithStatusAndWorkItemButNoCredential) {
  struct Case {
    const char* name;
    std::string route_method;
    std::string route;
    Reply reply;
    std::string expected;  // part of the error text
  };
  const std::vector<Case> cases{
      {"the comments list answers 500", "GET", kComments, {500, R"({"message": "boom"})"}, "HTTP 500"},
      {"the comments list is not JSON", "GET", kComments, {200, "<html>sign in</html>"}, "is not JSON"},
      {"the item is not a JSON object", "GET", kItem, {200, "[1, 2]"}, "not a JSON object"},
      {"the query answers 401", "POST", kWiql, {401, ""}, "HTTP 401"},
      {"the item redirects to a sign-in page", "GET", kItem, {302, ""}, "HTTP 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockBoard failing;
    ScopedEnv failing_org("KESTO_DEVOPS_ORG", failing.org() + "//");
    failing.script(c.route_method, c.route, c.reply);
    DevopsWriter w = writer("direct");
    std::string message;
    if (c.route == kComments) message = testing::message_of([&] { w.add_comment("1042", "note", true); });
    if (c.route == kItem) message = testing::message_of([&] { w.update_state("1042", "Closed", true); });
    if (c.route == kWiql) message = testing::message_of([&] { w.create_task("1042", "Add retry", "", true); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_NE(message.find("work item 1042"), std::string::npos) << message;
    EXPECT_EQ(message.find(kToken), std::string::npos) << message;
    EXPECT_EQ(message.find(digest::base64_encode(":" + kToken)), std::string::npos) << message;
    EXPECT_EQ(message.find("Authorization"), std::string::npos) << message;
    // The failed check was the only request: nothing was written.
    EXPECT_EQ(failing.seen().size(), 1u);
  }

  // A wrong token is refused by the board, and the error says so without the token.
  ScopedEnv wrong("AZURE_DEVOPS_PAT", "not-the-token");
  board.script("GET", kComments, {200, R"({"comments": []})"});
  const std::string message = testing::message_of([&] { writer("direct").add_comment("1042", "note", true); });
  EXPECT_NE(message.find("HTTP 401"), std::string::npos) << message;
  EXPECT_EQ(message.find("not-the-token"), std::string::npos) << message;
}

TEST_F(DevopsWriterTest, AWriteThatFailsAfterTheCheckRaises) {
  board.script("GET", kComments, {200, R"({"comments": []})"});
  board.script("POST", kComments, {500, ""});
  const std::string message = testing::message_of([&] { writer("direct").add_comment("1042", "note", true); });
  EXPECT_NE(message.find("HTTP 500"), std::string::npos) << message;
  EXPECT_EQ(board.seen().size(), 2u);

  // A write answered by a redirect was not made: it is no success.
  board.script("POST", kComments, {302, ""});
  const std::string redirected = testing::message_of([&] { writer("direct").add_comment("1042", "note", true); });
  EXPECT_NE(redirected.find("HTTP 302"), std::string::npos) << redirected;
  EXPECT_EQ(board.seen().size(), 4u);
}

TEST_F(DevopsWriterTest, TrailingSlashesOfTheOrganisationAreDropped) {
  ScopedEnv slashed("KESTO_DEVOPS_ORG", board.org() + "//");
  EXPECT_EQ(board_org(), board.org());
  board.script("POST", kWiql, {200, R"({"workItemRelations": []})"});
  board.script("POST", kTask, {200, R"({"id": 3})"});
  EXPECT_EQ(writer("direct").create_task("1042", "Add retry", "", true)["task_id"], 3);
  auto seen = board.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, kWiql);
  EXPECT_NE(seen[1].body.find("\"url\": \"" + board.org() + "/_apis/wit/workItems/1042\""), std::string::npos)
      << seen[1].body;
}

TEST_F(DevopsWriterTest, MissingTokenFailsAfterTheGateBeforeAnyRequest) {
  ScopedEnv no_pat("AZURE_DEVOPS_PAT", "");
  ScopedEnv no_project_pat("AZURE_DEVOPS_PAT_ATLAS", std::nullopt);
  EXPECT_EQ(testing::message_of([&] { writer("direct").update_state("1042", "Closed", true); }), MISSING_PAT_MESSAGE);
  EXPECT_TRUE(board.seen().empty());
}

TEST(WorkItemNumber, AcceptsThePrefixedAndBareFormsAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::int64_t>> good{
      {"1042", 1042},       {" 1042 ", 1042}, {"WI-1042", 1042}, {"wi-1042", 1042},
      {" WI- 1042 ", 1042}, {"+7", 7},        {"-3", -3},        {"007", 7},
  };
  for (const auto& [text, number] : good) EXPECT_EQ(work_item_number(text), number) << text;
  EXPECT_EQ(work_item_number(std::int64_t{1042}), 1042);
  for (const std::string bad : {"", "WI-", "wi-", "abc", "12ab", "1 2", "WI-WI-3", "0x1A", "99999999999999999999"}) {
    EXPECT_THROW(work_item_number(bad), ValueError) << bad;
  }
}

TEST_F(DevopsWriterTest, ABadIdOrSourceIsRefusedBeforeTheGate) {
  for (const char* mode : {"off", "staged", "direct"}) {
    SCOPED_TRACE(mode);
    EXPECT_THROW(writer(mode).add_comment("WI-", "x"), ValueError);
    EXPECT_THROW(writer(mode).update_state("next", "Closed"), ValueError);
    EXPECT_THROW(writer(mode).create_task("12ab", "t"), ValueError);
    for (const std::string& source :
         std::vector<std::string>{"", "two words", "x]y", "a\nb", "ünï", std::string(65, 'a'), "[kesto:manual]"}) {
      const std::string message = testing::message_of([&] { writer(mode, source).add_comment("1042", "x"); });
      EXPECT_NE(message.find("invalid source"), std::string::npos) << source << ": " << message;
    }
  }
  for (const std::string& source :
       std::vector<std::string>{"manual", "triage-bot", "ci.nightly_2", std::string(64, 'z')}) {
    EXPECT_NO_THROW(writer("off", source).add_comment("1042", "x")) << source;
  }
  EXPECT_TRUE(staged_files().empty());
  EXPECT_TRUE(board.seen().empty());
}

TEST(ResolvePat, ReadsTheVariableThatLinkDevopsNames) {
  testing::CleanKestoEnv clean;
  ScopedEnv no_shared("AZURE_DEVOPS_PAT", std::nullopt);
  const SourceConnector* connector = get_connector("devops");
  for (const std::string slug : {"atlas", "my-proj", "my--proj", "proj-", "billing-api-v2"}) {
    SCOPED_TRACE(slug);
    const std::string variable = connector->pat_env(slug);
    ScopedEnv project("KESTO_PROJECT", slug);
    {
      ScopedEnv unset(variable, std::nullopt);
      EXPECT_EQ(resolve_pat(), std::nullopt);
    }
    ScopedEnv token(variable, "pat-for-" + slug);
    EXPECT_EQ(resolve_pat(), "pat-for-" + slug);
    // The shared variable wins when it holds a token, not when it is empty.
    {
      ScopedEnv empty_shared("AZURE_DEVOPS_PAT", "");
      EXPECT_EQ(resolve_pat(), "pat-for-" + slug);
    }
    ScopedEnv shared("AZURE_DEVOPS_PAT", "shared-pat");
    EXPECT_EQ(resolve_pat(), "shared-pat");
  }
  EXPECT_EQ(connector->pat_env("my--proj"), "AZURE_DEVOPS_PAT_MY_PROJ");
  EXPECT_EQ(connector->pat_env("proj-"), "AZURE_DEVOPS_PAT_PROJ");

  ScopedEnv no_project("KESTO_PROJECT", std::nullopt);
  EXPECT_EQ(resolve_pat(), std::nullopt);
}

TEST(Marker, NamesTheSource) {
  EXPECT_EQ(marker("manual"), "[kesto:manual]");
  EXPECT_EQ(canonical_json(Value{{"b", "é"}, {"a", Value::array({1, 2})}}), R"({"a": [1, 2], "b": "\u00e9"})");
}

}  // namespace
}  // namespace kesto::sources::devops
