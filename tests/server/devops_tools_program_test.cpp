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
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;

std::string line(const Value& message) {
  return json::dump(message) + "\n";
}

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
  std::string input;
  input += line(Value{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params", Value{{"protocolVersion", "2025-03-26"},
                                       {"capabilities", Value::object()},
                                       {"clientInfo", Value{{"name", "devops-program-test"}, {"version", "1.0"}}}}}});
  input += line(Value{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  for (int id : {2, 3}) {
    input += line(Value{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", Value{{"name", "devops_add_comment"}, {"arguments", arguments}}}});
  }
  process::RunOptions options;
  options.env = env;
  options.cwd = root.path();
  options.input = input;
  options.timeout = std::chrono::seconds(120);
  auto served = process::run({(stdfs::path(KESTO_BIN_DIR) / "kesto-server").string(), "--force-stdio"}, options);
  ASSERT_EQ(served.exit_code, 0) << served.err;

  std::map<std::int64_t, Value> replies;
  std::size_t start = 0;
  while (start < served.out.size()) {
    std::size_t end = served.out.find('\n', start);
    if (end == std::string::npos) end = served.out.size();
    Value reply = json::parse(served.out.substr(start, end - start));
    if (reply.contains("id")) replies[reply["id"].get<std::int64_t>()] = reply;
    start = end + 1;
  }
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
