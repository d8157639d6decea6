// The kesto-server program as a caller sees it: exit codes and what reaches each stream when
// the command line is wrong, help is asked for, or the settings cannot be loaded.

#include <gtest/gtest.h>

#include <chrono>

#include "kesto/core/process.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;

class ServerProgram : public testing::IsolatedHomeTest {
 protected:
  process::RunResult run(const std::vector<std::string>& args, const process::Environment& extra = {}) {
    std::vector<std::string> argv{(stdfs::path(KESTO_BIN_DIR) / "kesto-server").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    process::Environment env = process::current_environment();
    env["KESTO_HOME"] = (work.path() / "home").string();
    for (const auto& [name, value] : extra) env[name] = value;
    options.env = env;
    options.timeout = std::chrono::seconds(60);
    return process::run(argv, options);
  }

  const std::string usage =
      "usage: kesto-server [-h] [--project PROJECT] [--env ENV] [--force-stdio]\n"
      "                    [--http] [--host HOST] [--port PORT] [--api-keys API_KEYS]\n"
      "                    [--allow-anonymous]\n";
};

TEST_F(ServerProgram, AUsageErrorPrintsUsageAndTheErrorAndEndsWithTwo) {
  process::RunResult result = run({"--port", "eighty"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, usage + "kesto-server: error: argument --port: invalid int value: 'eighty'\n");
}

TEST_F(ServerProgram, HelpGoesToStandardOutputAndEndsWithZero) {
  process::RunResult result = run({"-h"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.rfind(usage + "\nMCP server exposing the Kesto organizational memory.", 0), 0u) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(stdfs::exists(work.path() / "home")) << "help loads no setting";
}

TEST_F(ServerProgram, SettingsThatCannotLoadAreReportedAndEndWithOne) {
  process::RunResult result = run({"--http", "--project", "Bad_Slug"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("kesto-server: error: 1 validation error for Settings\nproject\n", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("Invalid project slug 'Bad_Slug'"), std::string::npos) << result.err;
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_EQ(result.err.find("\n\n"), std::string::npos) << "one report, no blank line: " << result.err;
}

TEST_F(ServerProgram, AStdioServerReleasesTheSchedulerLockWhenItsInputEnds) {
  const stdfs::path store = work.path() / "store";
  process::RunResult result = run({}, {{"KESTO_PERSIST_DIR", store.string()},
                                       {"KESTO_SCHED_ENABLED", "1"},
                                       {"KESTO_RERANK_ENABLED", "0"},
                                       {"KESTO_QUERY_EXPANSION_ENABLED", "0"},
                                       {"KESTO_EMBED_MODEL", KESTO_TEST_FIXTURES "/models/tiny-bert"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find(" INFO kesto.mcp_server: Scheduler started (location=local, KESTO_SCHED_ENABLED).\n"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(stdfs::is_directory(store)) << "the lock was taken in the store";
  EXPECT_FALSE(stdfs::exists(store / ".sched.lock")) << "released by the exit handler";
}

}  // namespace
}  // namespace kesto::server
