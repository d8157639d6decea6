// The kesto-scheduler program's command line as a caller sees it: what reaches each stream for
// help and for a usage error.

#include <gtest/gtest.h>

#include <chrono>

#include "kesto/core/process.hpp"
#include "support/test_support.hpp"

namespace kesto::sources::scheduler {
namespace {

namespace stdfs = std::filesystem;

class SchedulerProgram : public testing::IsolatedHomeTest {
 protected:
  process::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(stdfs::path(KESTO_BIN_DIR) / "kesto-scheduler").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    process::Environment env = process::current_environment();
    env["KESTO_HOME"] = (work.path() / "home").string();
    options.env = env;
    options.timeout = std::chrono::seconds(60);
    return process::run(argv, options);
  }

  const std::string usage = "usage: kesto-scheduler [-h] [--location {cloud,local}] [--once]\n";
};

TEST_F(SchedulerProgram, UsageErrorsAndHelpReachTheirStreams) {
  process::RunResult refused = run({"--location", "mars"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            usage +
                "kesto-scheduler: error: argument --location: invalid choice: 'mars' (choose from 'cloud', "
                "'local')\n");

  process::RunResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind(usage + "\nBinding-driven scheduler.\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Run one tick and exit (scheduled-task mode)."), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_FALSE(stdfs::exists(work.path() / "home")) << "help loads no setting";
}

}  // namespace
}  // namespace kesto::sources::scheduler
