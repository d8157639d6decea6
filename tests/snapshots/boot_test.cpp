#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kesto/core/process.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::write_file;

// Runs the real kesto-boot in a throw-away home, with a folder of fake programs first on PATH.
class Boot : public ::testing::Test {
 protected:
  kesto::testing::TempDir root;
  stdfs::path home = root / "home";
  stdfs::path cwd = root / "work";
  stdfs::path bin = root / "bin";
  process::Environment env;

  void SetUp() override {
    for (const auto& dir : {home, cwd, bin, root / "user"}) stdfs::create_directories(dir);
    env = kesto::testing::program_environment(root / "user", home);
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
  }

  // A fake program on the PATH of the boot.
  void fake_program(const std::string& name, const std::string& script) {
    write_file(bin / name, "#!/bin/sh\n" + script);
    stdfs::permissions(bin / name, stdfs::perms::owner_all);
  }

  process::RunResult boot(const std::vector<std::string>& args, const process::Environment& extra = {}) {
    std::vector<std::string> argv{std::string(KESTO_BIN_DIR) + "/kesto-boot"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.env = env;
    for (const auto& [name, value] : extra) (*options.env)[name] = value;
    options.cwd = cwd;
    options.timeout = std::chrono::milliseconds(60000);
    return process::run(argv, options);
  }

  std::vector<std::string> command_writing(const stdfs::path& marker) const {
    return {"/bin/sh", "-c", "echo ran > \"$1\"", "sh", marker.string()};
  }
};

// What a restore that was stopped left beside the store and its graph folders goes at the next
// boot; what belongs to a folder that is not there is kept, since it may be all that is left.
TEST_F(Boot, LeftoversOfAStoppedRestoreGoAtTheNextBoot) {
  const stdfs::path store = home / "data";
  write_file(store / "projects.json", "{\"projects\": {}, \"version\": 1}");
  write_file(store / "graph" / "001" / "graph.db", "");
  const std::vector<stdfs::path> stale = {
      home / ".data.download-Qx81Za",                     // a download beside the store
      store / ".data.download-0aXk2m",                    // one inside it, where the parent gave no room
      home / ".data.load-7fTq0b" / "projects.json",       // an archive extracted beside the store
      store / "graph" / ".001.load-a9Zk3v" / "graph.db",  // a graph zone extracted beside its folder
      store / "graph" / ".001.old-Lm2n4p" / "graph.db",   // the graph a finished swap set aside
  };
  for (const auto& path : stale) write_file(path, "übrig");
  const stdfs::path orphan = store / "graph" / ".002.load-Rr5t6y" / "graph.db";
  write_file(orphan, "the only copy of project 002's graph");

  auto r = boot({"true"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& path : stale) {
    EXPECT_FALSE(stdfs::exists(path)) << path;
  }
  EXPECT_FALSE(stdfs::exists(home / ".data.load-7fTq0b"));
  EXPECT_FALSE(stdfs::exists(store / "graph" / ".001.load-a9Zk3v"));
  EXPECT_TRUE(stdfs::exists(orphan));
  EXPECT_TRUE(stdfs::exists(store / "graph" / "001" / "graph.db"));
  EXPECT_TRUE(stdfs::exists(store / "projects.json"));
  EXPECT_NE(r.err.find("snapshot: removed 5 leftover(s) of an interrupted restore"), std::string::npos) << r.err;
}

TEST_F(Boot, NoCommandEndsWithTwoBeforeAnyStep) {
  auto r = boot({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "ERROR:kesto.boot:kesto-boot: no command to exec. Usage: kesto-boot <cmd> [args...]\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(stdfs::exists(home / ".env"));

  auto quiet = boot({}, {{"KESTO_LOG_LEVEL", "CRITICAL"}});
  EXPECT_EQ(quiet.exit_code, 2);
  EXPECT_EQ(quiet.err, "");
}

// Asking for help prints the usage and prepares nothing: no store record, no hand-over.
TEST_F(Boot, HelpPrintsTheUsageAndCreatesNothing) {
  for (const std::string flag : {"--help", "-h"}) {
    auto r = boot({flag});
    EXPECT_EQ(r.exit_code, 0) << flag << r.err;
    EXPECT_EQ(r.out.rfind("Usage: kesto-boot <cmd> [args...]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_FALSE(stdfs::exists(home / ".env")) << flag;
    EXPECT_FALSE(stdfs::exists(home / "data")) << flag;
  }
  // The store record of a real start is logged on the location service's channel.
  const stdfs::path marker = root / "ran";
  auto started = boot(command_writing(marker));
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_NE(started.err.find("INFO:kesto.paths:Bootstrapped KESTO_PERSIST_DIR="), std::string::npos) << started.err;
}

TEST_F(Boot, UnusableLogLevelEndsWithOneBeforeAnyStep) {
  for (const std::string level : {"debug", "", "VERBOSE", "10"}) {
    const stdfs::path marker = root / ("ran-" + std::to_string(level.size()));
    auto r = boot(command_writing(marker), {{"KESTO_LOG_LEVEL", level}});
    EXPECT_EQ(r.exit_code, 1) << level;
    EXPECT_NE(r.err.find("'" + level + "'"), std::string::npos) << r.err;
    EXPECT_FALSE(stdfs::exists(marker)) << level;
    EXPECT_FALSE(stdfs::exists(home / ".env")) << level;
  }
}

TEST_F(Boot, HandsOverWithTheSameArgumentsProcessAndExitCode) {
  const stdfs::path report = root / "report";
  auto r = boot({"/bin/sh", "-c", "printf '%s|' \"$0\" \"$@\" > \"$R\"; echo $PPID >> \"$R\"; exit 7", "kesto-server",
                 "--http", "two words", "--help"},
                {{"R", report.string()}});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  // The shell's parent is this test: kesto-boot became the shell rather than starting it.
  EXPECT_EQ(read_file(report), "kesto-server|--http|two words|--help|" + std::to_string(::getpid()) + "\n");
  // The store location was recorded on the way.
  EXPECT_NE(read_file(home / ".env").find("KESTO_PERSIST_DIR="), std::string::npos);
}

TEST_F(Boot, CommandIsLookedUpOnPathUnlessItHoldsASlash) {
  fake_program("kesto-server", "echo \"served $*\"\n");
  auto r = boot({"kesto-server", "--http", "--host", "0.0.0.0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "served --http --host 0.0.0.0\n");

  auto missing = boot({"--no-such-program"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("--no-such-program"), std::string::npos);
  auto by_path = boot({(root / "nowhere" / "kesto-server").string()});
  EXPECT_EQ(by_path.exit_code, 1);
}

TEST_F(Boot, ChildOverrunningItsLimitIsKilledAndTheBootGoesOn) {
  const stdfs::path pid_file = root / "child.pid";
  fake_program("kesto-admin", "echo $$ > \"" + pid_file.string() + "\"\nexec sleep 30\n");
  const stdfs::path marker = root / "served";
  const auto started = std::chrono::steady_clock::now();
  auto r = boot(command_writing(marker), {{"KESTO_SEED_HELP", " Yes "}, {"KESTO_SEED_HELP_TIMEOUT", " 1 "}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(stdfs::exists(marker));
  EXPECT_NE(r.err.find("INFO:kesto.boot:kesto-boot: seeding the kesto-help corpus ...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR:kesto.boot:kesto-boot: seed-help skipped (Command 'kesto-admin seed-help' timed out "
                       "after 1 seconds) \u2014 continuing.\n"),
            std::string::npos)
      << r.err;
  const pid_t child = static_cast<pid_t>(std::stol(read_file(pid_file)));
  EXPECT_NE(::kill(child, 0), 0) << "the overrunning child is gone";
}

TEST_F(Boot, ZeroLimitKillsAtOnceAndAFailingChildIsNotReported) {
  fake_program("kesto-admin", "echo \"admin $*\" >> \"" + (root / "admin.log").string() + "\"\nexit 2\n");
  const stdfs::path marker = root / "served";
  auto r = boot(command_writing(marker), {{"KESTO_BOOT_REBUILD_GRAPH", "on"},
                                          {"KESTO_SEED_HELP", "1"},
                                          {"KESTO_BOOT_GRAPH_TIMEOUT", "1.5"},
                                          {"KESTO_SEED_HELP_TIMEOUT", "0"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(stdfs::exists(marker));
  // The rebuild ran under the default limit and failed on its own; the wrapper says nothing.
  EXPECT_NE(r.err.find("INFO:kesto.boot:kesto-boot: rebuilding graph from restored /data ...\n"), std::string::npos);
  EXPECT_EQ(r.err.find("graph rebuild skipped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR:kesto.boot:kesto-boot: seed-help skipped (Command 'kesto-admin seed-help' timed out "
                       "after 0 seconds) \u2014 continuing."),
            std::string::npos)
      << r.err;
  EXPECT_NE(read_file(root / "admin.log").find("admin rebuild-graph --force\n"), std::string::npos);
}

TEST_F(Boot, MissingAdminProgramSkipsBothWarmUpSteps) {
  const stdfs::path marker = root / "served";
  auto r = boot(command_writing(marker),
                {{"KESTO_BOOT_REBUILD_GRAPH", "1"}, {"KESTO_SEED_HELP", "1"}, {"KESTO_LOG_LEVEL", "WARNING"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(stdfs::exists(marker));
  EXPECT_EQ(r.err,
            "ERROR:kesto.boot:kesto-boot: graph rebuild skipped (No such file or directory: 'kesto-admin') \u2014 "
            "continuing.\n"
            "ERROR:kesto.boot:kesto-boot: seed-help skipped (No such file or directory: 'kesto-admin') \u2014 "
            "continuing.\n");
}

TEST_F(Boot, RebuildNeedsTheGraphLayerAndUsableSettings) {
  fake_program("kesto-admin", "echo admin >> \"" + (root / "admin.log").string() + "\"\n");
  const stdfs::path marker = root / "served";
  for (const std::string flag : {"2", "enabled", ""}) {
    auto r = boot(command_writing(marker), {{"KESTO_BOOT_REBUILD_GRAPH", flag}});
    EXPECT_EQ(r.exit_code, 0);
  }
  auto off = boot(command_writing(marker), {{"KESTO_BOOT_REBUILD_GRAPH", "1"}, {"KESTO_GRAPH_ENABLED", "false"}});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.err.find("rebuilding graph"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(root / "admin.log"));

  stdfs::remove(marker);
  auto refused = boot(command_writing(marker), {{"KESTO_BOOT_REBUILD_GRAPH", "1"}, {"KESTO_TOP_K", "many"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("top_k"), std::string::npos) << refused.err;
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(Boot, RestoreFailureIsLoggedAndTheBootGoesOn) {
  const stdfs::path marker = root / "served";
  auto r = boot(command_writing(marker), {{"KESTO_SNAPSHOT_ENABLED", "1"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(stdfs::exists(marker));
  EXPECT_NE(r.err.find("ERROR:kesto.snapshot:snapshot: restore failed (Snapshots enabled but neither "
                       "KESTO_SNAPSHOT_CONNECTION_STRING nor KESTO_SNAPSHOT_ACCOUNT_URL is set.) \u2014 starting "
                       "with local state.\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kesto
