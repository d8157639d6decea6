// Two local kesto-scheduler --once started at the same moment on one store: exactly one of them
// runs the due job, whether the store has no lock file yet or holds one that was abandoned.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

#include "kesto/core/process.hpp"
#include "kesto/sources/bindings.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/sources/scheduler.hpp"
#include "support/test_support.hpp"

namespace kesto::sources::scheduler {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;

constexpr int kTrials = 20;

class SchedulerLockRace : public kesto::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    if (!process::which("python3")) GTEST_SKIP() << "python3 is not installed";
    // The export stands in for a job: it notes that it ran, takes a moment, and fails, so the
    // sync ends there and the binding is stamped as run.
    write_file(exporter,
               "import os, sys, time\n"
               "with open(os.environ['JOB_RUNS'], 'a') as f:\n"
               "    f.write('%d\\n' % os.getpid())\n"
               "time.sleep(0.3)\n"
               "sys.exit(1)\n");
  }

  // How many runs of the job the two schedulers made on a fresh store; `stale_lock` leaves the
  // lock file of a process that died long ago in it first.
  int race(int trial, bool stale_lock) {
    const stdfs::path store = dir / ("store-" + std::to_string(trial));
    const stdfs::path runs = dir / ("runs-" + std::to_string(trial));
    SourceBinding binding{"billing", "devops"};
    binding.location = "local";
    put_binding(store, binding);
    if (stale_lock) {
      write_file(lock_path(store), "999999999");
      struct utimbuf old {};
      old.actime = old.modtime = std::time(nullptr) - 7200;
      ::utime(lock_path(store).c_str(), &old);
    }
    process::Environment env = process::current_environment();
    env["KESTO_PERSIST_DIR"] = store.string();
    env[DEVOPS_EXPORTER_ENV] = exporter.string();
    env["JOB_RUNS"] = runs.string();
    env["KESTO_SCHED_MAX_RETRIES"] = "1";
    env["PROGRAM"] = program.string();
    process::RunOptions options;
    options.env = env;
    options.timeout = std::chrono::seconds(60);
    process::RunResult result = process::run({"/bin/sh", "-c",
                                              "\"$PROGRAM\" --location local --once 2>/dev/null & a=$!; "
                                              "\"$PROGRAM\" --location local --once 2>/dev/null & b=$!; "
                                              "wait $a; echo rc=$?; wait $b; echo rc=$?"},
                                             options);
    EXPECT_EQ(result.out, "rc=0\nrc=0\n");
    EXPECT_FALSE(stdfs::exists(lock_path(store))) << "the runner released its lock";
    if (!stdfs::exists(runs)) return 0;
    const std::string text = read_file(runs);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  stdfs::path program = stdfs::path(KESTO_BIN_DIR) / "kesto-scheduler";
  TempDir dir;
  stdfs::path exporter = dir / "export_devops.py";
};

TEST_F(SchedulerLockRace, OnlyOneOfTwoSchedulersStartedTogetherRunsTheJob) {
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    EXPECT_EQ(race(trial, false), 1);
  }
}

TEST_F(SchedulerLockRace, OnlyOneOfTwoSchedulersTakesOverAnAbandonedLock) {
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    EXPECT_EQ(race(trial, true), 1);
  }
}

}  // namespace
}  // namespace kesto::sources::scheduler
