// kesto-server itself, over stdio in a temporary home: the local owner's DevOps write-back
// call in mode "staged" files its pending record in the store directory of that home, and the
// same call again names the same record.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "support/program_env.hpp"
#include "support/stdio_session.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;

TEST(DevopsToolsProgram, AStagedCommentIsFiledInTheStoreOfTheHome) {
  testing::TempDir root;
  stdfs::create_directories(root / "user");
  process::Environment env = testing::program_environment(root / "user", root / "home");
  env["KESTO_PROJECT"] = "billing-api";
  env["KESTO_DEVOPS_WRITE"] = "staged";
  env["KESTO_DEVOPS_ORG"] = "http://127.0.0.1:9/contoso";
  env["AZURE_DEVOPS_PAT_BILLING_API"] = "pat-never-shown-4711";

  const Value arguments{{"work_item_id", "WI-2291"},
                        {"text", "Ursache: Zeitzone des Cron-Jobs — behoben in US-1042."},
                        {"source", "triage-bot"},
                        {"confirm", true}};
  auto served = testing::serve_stdio(
      env, root.path(),
      testing::stdio_session("devops-program-test", {testing::tool_call(2, "devops_add_comment", arguments),
                                                     testing::tool_call(3, "devops_add_comment", arguments)}));
  ASSERT_EQ(served.exit_code, 0) << served.err;

  auto replies = testing::replies_by_id(served.out);
  ASSERT_TRUE(replies.count(2) && replies.count(3)) << served.out << served.err;
  const Value first = replies[2]["result"]["structuredContent"];
  EXPECT_EQ(first["applied"], false) << first.dump();
  EXPECT_EQ(first["source"], "triage-bot");
  ASSERT_TRUE(first.contains("staged_as")) << first.dump();
  EXPECT_EQ(replies[3]["result"]["structuredContent"]["staged_as"], first["staged_as"]);

  const stdfs::path pending = root / "home" / "data" / "devops_write" / "pending";
  const stdfs::path record = pending / (first["staged_as"].get<std::string>() + ".json");
  ASSERT_TRUE(stdfs::exists(record)) << record;
  EXPECT_EQ(std::distance(stdfs::directory_iterator(pending), stdfs::directory_iterator()), 1);
  const Value stored = json::parse(testing::read_file(record));
  EXPECT_EQ(stored["detail"]["text"], "Ursache: Zeitzone des Cron-Jobs — behoben in US-1042.\n\n[kesto:triage-bot]");
  EXPECT_EQ(stored["detail"]["wi_id"], 2291);
  for (const std::string& text : {served.out, served.err, testing::read_file(record)}) {
    EXPECT_EQ(text.find("pat-never-shown-4711"), std::string::npos);
  }
}

}  // namespace
}  // namespace kesto::server
