#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/sources/bindings.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/sources/scheduler.hpp"
#include "sources_fixtures.hpp"
#include "support/test_support.hpp"

namespace kesto::sources::scheduler {
namespace {

namespace stdfs = std::filesystem;
using kesto::sources::SourceBinding;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;

// The kesto-scheduler program, run in a home of its own with the store in a temporary folder.
// Its syncs go through a stub exporter (devops bindings), so a run never needs kesto-ingest.
class SchedulerCommand : public kesto::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    if (!process::which("python3")) GTEST_SKIP() << "python3 is not installed";
    env = process::current_environment();
    env["KESTO_PERSIST_DIR"] = store.string();
    env[sources::DEVOPS_EXPORTER_ENV] = exporter.string();
    env["STUB_EXPORT_RECORD"] = export_record.string();
    env["KESTO_SCHED_MAX_RETRIES"] = "1";
  }

  process::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.env = env;
    options.timeout = std::chrono::seconds(60);
    return process::run(argv, options);
  }

  void bind_devops(const std::string& location) {
    SourceBinding b{"alpha", "devops"};
    b.location = location;
    sources::put_binding(store, b);
  }

  stdfs::path program = stdfs::path(KESTO_BIN_DIR) / "kesto-scheduler";
  TempDir dir;
  stdfs::path store = dir / "store";
  stdfs::path exporter = kesto::testing::write_exporter_stub(dir / "export_devops.py");
  stdfs::path export_record = dir / "export-record.json";
  process::Environment env;
};

TEST_F(SchedulerCommand, ALiveLockHolderEndsALocalSchedulerQuietly) {
  stdfs::create_directories(store);
  write_file(lock_path(store), "1");
  bind_devops("local");
  process::RunResult result = run({"--location", "local"});
  EXPECT_EQ(result.exit_code, 0);
  Regex line(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} INFO kesto.scheduler: another scheduler holds the lock; "
      "exiting.\n");
  EXPECT_TRUE(line.full_match(result.err)) << result.err;
  EXPECT_EQ(read_file(lock_path(store)), "1");
  EXPECT_FALSE(stdfs::exists(export_record));
}

TEST_F(SchedulerCommand, LocalOnceHoldsTheLockForItsTickAndRemovesIt) {
  bind_devops("local");
  process::RunResult result = run({"--location", "local", "--once"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  Value recorded = json::read_file(export_record);
  ASSERT_TRUE(recorded["lock"].is_string());
  EXPECT_TRUE(Regex("[1-9][0-9]*").full_match(recorded["lock"].get<std::string>()));
  EXPECT_NE(recorded["lock"], std::to_string(::getpid()));
  EXPECT_FALSE(stdfs::exists(lock_path(store)));
}

TEST_F(SchedulerCommand, CloudOnceTakesNoLockAndSucceedsWhenEverySyncFailed) {
  env["STUB_EXPORT_EXIT"] = "4";
  bind_devops("cloud");
  process::RunResult result = run({"--once"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(json::read_file(export_record)["lock"].is_null());
  EXPECT_FALSE(stdfs::exists(lock_path(store)));
  EXPECT_NE(result.err.find(" ERROR kesto.sources: [devops] export failed (rc=4); skipping ingest\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(" ERROR kesto.scheduler: [alpha::devops] all 1 attempts failed; deferring to next "
                            "interval\n"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(sources::get_binding(store, "alpha", "devops")->last_run.has_value());
}

TEST_F(SchedulerCommand, UsageAndSettingsErrors) {
  EXPECT_EQ(run({"--location", "mars"}).exit_code, 2);
  EXPECT_EQ(run({"--bogus"}).exit_code, 2);
  env["KESTO_ENVIRONMENT"] = "Not Valid";
  process::RunResult result = run({"--once"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Not Valid"), std::string::npos) << result.err;
}

TEST_F(SchedulerCommand, OnceWithoutItsExporterIsAConfigurationErrorThatIsNotRetried) {
  const stdfs::path missing = dir / "nowhere" / "export_devops.py";
  env[sources::DEVOPS_EXPORTER_ENV] = missing.string();
  env["KESTO_SCHED_MAX_RETRIES"] = "3";
  bind_devops("cloud");
  process::RunResult result = run({"--once"});
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.err.find(" ERROR kesto.scheduler: [alpha::devops] not synced: the DevOps exporter is not found at " +
                            missing.string() +
                            "; set KESTO_EXPORT_DEVOPS_PATH to the exporter script. This is a "
                            "configuration error; it is not retried.\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("attempt 1/3 failed"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Error: "), std::string::npos) << result.err;
  EXPECT_FALSE(stdfs::exists(export_record));
}

TEST_F(SchedulerCommand, TerminationRemovesTheLock) {
  env["KESTO_SCHED_STARTUP_DELAY"] = "600";
  env["LOCK"] = lock_path(store).string();
  env["LOG"] = (dir / "scheduler.log").string();
  process::RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(240);
  // The scheduler is stopped once it says it starts its loop: by then it holds the lock and
  // removes it on termination.
  process::RunResult result =
      process::run({"/bin/bash", "-c",
                    "\"$0\" --location local 2>\"$LOG\" & pid=$!; "
                    "timeout 120 grep -m 1 -q 'scheduler starting' < <(tail -n +1 -F --pid=$pid \"$LOG\" 2>/dev/null); "
                    "[ -f \"$LOCK\" ] && echo seen; kill -TERM $pid; wait $pid; echo \"rc=$?\"",
                    program.string()},
                   options);
  EXPECT_EQ(result.out, "seen\nrc=143\n") << read_file(dir / "scheduler.log");
  EXPECT_FALSE(stdfs::exists(lock_path(store)));
}

}  // namespace
}  // namespace kesto::sources::scheduler
