#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <string>

#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/sources/bindings.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/sources/scheduler.hpp"
#include "kesto/sources/sync.hpp"
#include "sources_fixtures.hpp"
#include "support/test_support.hpp"

namespace kesto::sources::scheduler {
namespace {

namespace stdfs = std::filesystem;
using kesto::sources::SourceBinding;
using kesto::testing::read_file;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;
using kesto::testing::write_file;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets the file's modification time `offset` seconds from now.
void set_age(const stdfs::path& path, double age) {
  double when = now_seconds() - age;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((when - static_cast<double>(times[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

double age_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return now_seconds() - (static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

std::string own_id() {
  return std::to_string(::getpid());
}

// Thrown by a test's sleep to leave run_forever; deliberately no std::exception.
struct StopLoop {};

// A scheduler over a temporary store with a fake clock, a recording sleep and a scripted sync:
// each binding's sync returns the next of its scripted codes (0 when none are left; kCrash
// throws) and moves the clock on by five seconds.
class SchedulerTest : public ::testing::Test {
 protected:
  static constexpr int kCrash = 1000;

  Scheduler make(const std::string& location = "cloud") {
    return Scheduler({.persist_dir = store,
                      .env_name = "dev",
                      .location = location,
                      .clock = [this] { return now; },
                      .sleep =
                          [this](double seconds) {
                            sleeps.push_back(seconds);
                            if (on_sleep) on_sleep(seconds);
                          },
                      .sync =
                          [this](const SourceBinding& b, const stdfs::path& store_dir, const std::string& env,
                                 std::int64_t timeout) {
                            calls.push_back(b.key() + " " + store_dir.string() + " " + env + " " +
                                            std::to_string(timeout));
                            now += 5;
                            auto& script = codes[b.key()];
                            if (script.empty()) return 0;
                            int code = script.front();
                            script.pop_front();
                            if (code == kCrash) throw ValueError("boom");
                            return code;
                          }});
  }

  SourceBinding bind(const std::string& project, const std::string& location, std::int64_t interval = 3600) {
    SourceBinding b{project, "code"};
    b.location = location;
    b.interval = interval;
    sources::put_binding(store, b);
    return b;
  }

  std::optional<double> last_run(const std::string& project) const {
    return sources::get_binding(store, project, "code")->last_run;
  }

  std::vector<std::string> messages(const LogCapture& capture, LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : capture.from("kesto.scheduler")) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  kesto::testing::CleanKestoEnv clean;
  TempDir dir;
  stdfs::path store = dir / "store";
  double now = 1'000'000.0;
  std::vector<double> sleeps;
  std::function<void(double)> on_sleep;
  std::map<std::string, std::deque<int>> codes;
  std::vector<std::string> calls;
};

TEST(SchedulerSwitch, EnabledValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{" Yes ", true},
                                         {"1", true},
                                         {"TRUE", true},
                                         {"on", true},
                                         {"enabled", false},
                                         {"2", false},
                                         {"", false},
                                         {std::nullopt, false}}) {
    ScopedEnv env("KESTO_SCHED_ENABLED", c.value);
    EXPECT_EQ(is_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(SchedulerSwitch, IntegerRule) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 42},
                                         {"", 42},
                                         {"  ", 42},
                                         {" 17 ", 17},
                                         {"+7", 7},
                                         {"-3", -3},
                                         {"7.5", 42},
                                         {"ten", 42},
                                         {"1_0", 42},
                                         {"-", 42},
                                         {"99999999999999999999", 42}}) {
    ScopedEnv env("KESTO_SCHED_TEST_INT", c.value);
    EXPECT_EQ(env_int("KESTO_SCHED_TEST_INT", 42), c.expected) << c.value.value_or("<unset>");
  }
}

TEST_F(SchedulerTest, TuningIsReadOnceWithItsFloors) {
  struct Case {
    const char* variable;
    std::string value;
    const std::int64_t Scheduler::*field;
    std::int64_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"KESTO_SCHED_POLL_INTERVAL", "4", &Scheduler::poll_interval, 5},
           {"KESTO_SCHED_POLL_INTERVAL", "", &Scheduler::poll_interval, 30},
           {"KESTO_SCHED_POLL_INTERVAL", "7.5", &Scheduler::poll_interval, 30},
           {"KESTO_SCHED_POLL_INTERVAL", "-1", &Scheduler::poll_interval, 5},
           {"KESTO_SCHED_POLL_INTERVAL", "45", &Scheduler::poll_interval, 45},
           {"KESTO_SCHED_MAX_RETRIES", "0", &Scheduler::max_retries, 1},
           {"KESTO_SCHED_MAX_RETRIES", "-2", &Scheduler::max_retries, 1},
           {"KESTO_SCHED_MAX_RETRIES", "abc", &Scheduler::max_retries, 3},
           {"KESTO_SCHED_STARTUP_DELAY", "0", &Scheduler::startup_delay, 0},
           {"KESTO_SCHED_STARTUP_DELAY", "x", &Scheduler::startup_delay, 120},
           {"KESTO_SCHED_BACKOFF_BASE", "", &Scheduler::backoff_base, 10},
           {"KESTO_SCHED_JOB_TIMEOUT", "-3", &Scheduler::job_timeout, -3},
           {"KESTO_SCHED_JOB_TIMEOUT", "", &Scheduler::job_timeout, 600},
       }) {
    std::optional<Scheduler> scheduler;
    {
      ScopedEnv env(c.variable, c.value);
      scheduler.emplace(make());
    }
    EXPECT_EQ((*scheduler).*(c.field), c.expected) << c.variable << "=" << c.value;
  }
}

TEST_F(SchedulerTest, BackoffTriplesAfterEachFailedAttemptButTheLast) {
  ScopedEnv retries("KESTO_SCHED_MAX_RETRIES", "5");
  Scheduler scheduler = make("local");
  EXPECT_EQ(scheduler.backoff(1), 10);
  EXPECT_EQ(scheduler.backoff(4), 270);
  bind("alpha", "local");
  codes["alpha::code"] = {1, 1, 1, 1, 1};
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"alpha::code"}));
  EXPECT_EQ(calls.size(), 5u);
  EXPECT_EQ(sleeps, (std::vector<double>{10, 30, 90, 270}));
}

TEST_F(SchedulerTest, OneAttemptMeansNoWait) {
  ScopedEnv retries("KESTO_SCHED_MAX_RETRIES", "1");
  Scheduler scheduler = make();
  bind("alpha", "cloud");
  codes["alpha::code"] = {2};
  LogCapture capture;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"alpha::code"}));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(messages(capture, LogLevel::warning).empty());
  EXPECT_EQ(messages(capture, LogLevel::error),
            (std::vector<std::string>{"[alpha::code] all 1 attempts failed; deferring to next interval"}));
}

TEST_F(SchedulerTest, RetrySucceedsWithoutAFailureStamp) {
  Scheduler scheduler = make();
  bind("alpha", "cloud");
  codes["alpha::code"] = {7, 0};
  LogCapture capture;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"alpha::code"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"alpha::code " + store.string() + " dev 600",
                                             "alpha::code " + store.string() + " dev 600"}));
  EXPECT_EQ(sleeps, (std::vector<double>{10}));
  EXPECT_EQ(messages(capture, LogLevel::warning),
            (std::vector<std::string>{"[alpha::code] attempt 1/3 failed (rc=7); retry in 10s"}));
  EXPECT_TRUE(messages(capture, LogLevel::error).empty());
  EXPECT_FALSE(last_run("alpha").has_value());  // a successful sync stamps itself
}

TEST_F(SchedulerTest, AllAttemptsFailedStampsTheClockAfterTheLast) {
  Scheduler scheduler = make();
  bind("alpha", "cloud");
  codes["alpha::code"] = {1, 1, 1};
  LogCapture capture;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"alpha::code"}));
  EXPECT_EQ(sleeps, (std::vector<double>{10, 30}));
  EXPECT_EQ(last_run("alpha"), 1'000'015.0);
  EXPECT_EQ(messages(capture, LogLevel::error),
            (std::vector<std::string>{"[alpha::code] all 3 attempts failed; deferring to next interval"}));
  // Not again before its interval has passed since the stamp.
  now = 1'000'015.0 + 3599;
  EXPECT_TRUE(scheduler.tick().empty());
  now += 1;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"alpha::code"}));
}

// A clock set back (a restored VM, a corrected RTC) leaves last runs in the future. One ahead of
// the clock by more than its interval could not have been written by this clock: the binding
// runs now, with one warning, instead of waiting for the clock to catch up.
TEST_F(SchedulerTest, ALastRunAheadOfTheClockByMoreThanAnIntervalIsDue) {
  Scheduler scheduler = make();
  bind("ahead-far", "cloud");
  sources::set_last_run(store, "ahead-far", "code", now + 3 * 86400.0);
  bind("ahead-near", "cloud");
  sources::set_last_run(store, "ahead-near", "code", now + 600);
  LogCapture capture;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"ahead-far::code"}));
  const auto warnings = messages(capture, LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("[ahead-far::code]"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("ahead of the clock"), std::string::npos) << warnings[0];
  EXPECT_LE(*last_run("ahead-far"), now);
  // Once run it follows its interval again, and says nothing more.
  now += 60;
  EXPECT_TRUE(scheduler.tick().empty());
  EXPECT_EQ(messages(capture, LogLevel::warning).size(), 1u);
  // One ahead by less than its interval waits for it, as after any recent run.
  now = 1'000'000.0 + 600 + 3599;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"ahead-far::code"}));
  sources::set_last_run(store, "ahead-far", "code", now);  // as a real sync stamps its success
  now = 1'000'000.0 + 600 + 3600;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"ahead-near::code"}));
}

TEST_F(SchedulerTest, OnlyDueBindingsOfTheOwnLocationRunInFileOrder) {
  bind("b-local", "local");
  bind("a-cloud", "cloud");
  bind("c-local", "local");
  SourceBinding disabled = bind("d-off", "local");
  disabled.enabled = false;
  sources::put_binding(store, disabled);
  bind("e-manual", "local", 0);
  bind("f-recent", "local");
  sources::set_last_run(store, "f-recent", "code", now - 10);
  bind("g-other", "Local");
  EXPECT_EQ(make("local").tick(), (std::vector<std::string>{"b-local::code", "c-local::code"}));
  EXPECT_EQ(make("cloud").tick(), (std::vector<std::string>{"a-cloud::code"}));
}

TEST_F(SchedulerTest, AFailingBindingDoesNotHoldUpTheOthers) {
  Scheduler scheduler = make();
  bind("a", "cloud");
  bind("b", "cloud");
  codes["a::code"] = {1, 1, 1};
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"a::code", "b::code"}));
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_TRUE(last_run("a").has_value());
  EXPECT_FALSE(last_run("b").has_value());
}

TEST_F(SchedulerTest, ACrashingSyncCountsAsAFailedAttempt) {
  Scheduler scheduler = make();
  bind("alpha", "cloud");
  codes["alpha::code"] = {kCrash, 0};
  LogCapture capture;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"alpha::code"}));
  EXPECT_EQ(messages(capture, LogLevel::error),
            (std::vector<std::string>{"[alpha::code] sync crashed\nValueError: boom"}));
  EXPECT_EQ(messages(capture, LogLevel::warning),
            (std::vector<std::string>{"[alpha::code] attempt 1/3 failed (rc=-1); retry in 10s"}));
}

TEST_F(SchedulerTest, JobTimeoutReachesTheSync) {
  ScopedEnv timeout("KESTO_SCHED_JOB_TIMEOUT", "77");
  Scheduler scheduler = make();
  bind("alpha", "cloud");
  scheduler.run_once();
  EXPECT_EQ(calls, (std::vector<std::string>{"alpha::code " + store.string() + " dev 77"}));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(SchedulerTest, RunForeverWaitsTicksRenewsItsOwnLockAndPolls) {
  ASSERT_TRUE(acquire_lock(store));
  set_age(lock_path(store), 300);
  bind("alpha", "local");
  on_sleep = [this](double) {
    if (sleeps.size() == 2) throw StopLoop{};
  };
  Scheduler scheduler = make("local");
  LogCapture capture;
  EXPECT_THROW(scheduler.run_forever(), StopLoop);
  EXPECT_EQ(messages(capture, LogLevel::info),
            (std::vector<std::string>{"scheduler starting: location=local startup_delay=120s poll=30s"}));
  EXPECT_EQ(sleeps, (std::vector<double>{120, 30}));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_LT(age_of(lock_path(store)), 60);
  release_lock(store);
}

TEST_F(SchedulerTest, RunForeverLeavesAnotherProcesssLockToAgeOut) {
  stdfs::create_directories(store);
  write_file(lock_path(store), "1");
  set_age(lock_path(store), 300);
  on_sleep = [this](double) {
    if (sleeps.size() == 2) throw StopLoop{};
  };
  Scheduler scheduler = make("cloud");
  EXPECT_THROW(scheduler.run_forever(), StopLoop);
  EXPECT_GT(age_of(lock_path(store)), 290);
  EXPECT_EQ(read_file(lock_path(store)), "1");
}

TEST_F(SchedulerTest, RunForeverOutlivesAFailingTick) {
  bind("alpha", "cloud");
  codes["alpha::code"] = {1};
  on_sleep = [this](double seconds) {
    if (seconds == 10) throw RuntimeError("sleep broke");
    if (sleeps.size() == 3) throw StopLoop{};
  };
  Scheduler scheduler = make();
  LogCapture capture;
  EXPECT_THROW(scheduler.run_forever(), StopLoop);
  EXPECT_EQ(sleeps, (std::vector<double>{120, 10, 30}));
  EXPECT_EQ(messages(capture, LogLevel::error),
            (std::vector<std::string>{"scheduler tick raised\nRuntimeError: sleep broke"}));
  EXPECT_FALSE(last_run("alpha").has_value());  // the tick ended before the failure stamp
}

TEST_F(SchedulerTest, RunOnceDoesNotRenewTheLock) {
  ASSERT_TRUE(acquire_lock(store));
  set_age(lock_path(store), 300);
  make("local").run_once();
  EXPECT_GT(age_of(lock_path(store)), 290);
  EXPECT_TRUE(sleeps.empty());
  release_lock(store);
}

TEST_F(SchedulerTest, RealSyncsWithAStubIngest) {
  stdfs::path ingest = kesto::testing::write_ingest_stub(dir / "kesto-ingest");
  stdfs::path record = dir / "ingest-record";
  ScopedEnv record_env("STUB_RECORD", record.string());
  ScopedEnv retries("KESTO_SCHED_MAX_RETRIES", "2");
  ScopedEnv exit_code("STUB_EXIT", "3");
  Scheduler scheduler({.persist_dir = store,
                       .env_name = "dev",
                       .location = "local",
                       .clock = [this] { return now; },
                       .sleep = [this](double seconds) { sleeps.push_back(seconds); },
                       .sync = [&](const SourceBinding& b, const stdfs::path& d, const std::string& e,
                                   std::int64_t t) { return sources::sync_binding(b, d, e, t, ingest); }});
  bind("alpha", "local");
  LogCapture capture;
  EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"alpha::code"}));
  EXPECT_EQ(sleeps, (std::vector<double>{10}));
  EXPECT_TRUE(capture.contains("[alpha::code] attempt 1/2 failed (rc=3); retry in 10s"));
  EXPECT_EQ(last_run("alpha"), now);  // the failure stamp, by the injected clock
  {
    ScopedEnv success("STUB_EXIT", "0");
    now += 3600;
    double before = now_seconds();
    EXPECT_EQ(scheduler.tick(), (std::vector<std::string>{"alpha::code"}));
    EXPECT_GE(*last_run("alpha"), before);  // the sync's own stamp, by the wall clock
  }
}

class Lock : public ::testing::Test {
 protected:
  stdfs::path lock() const { return lock_path(store); }
  void write_lock(const std::string& content, double age) {
    stdfs::create_directories(store);
    write_file(lock(), content);
    set_age(lock(), age);
  }
  void TearDown() override { release_lock(store); }

  kesto::testing::CleanKestoEnv clean;
  TempDir dir;
  stdfs::path store = dir / "a" / "store";
};

TEST_F(Lock, FreshClaimCreatesTheStoreAndHoldsTheId) {
  EXPECT_TRUE(acquire_lock(store));
  EXPECT_EQ(read_file(lock()), own_id());
  EXPECT_EQ(lock(), store / ".sched.lock");
}

TEST_F(Lock, AnotherProcesssFreshLockIsRespected) {
  for (const std::string& other : {std::string("1"), std::string(""), std::string(" 1\n")}) {
    write_lock(other, 10);
    EXPECT_FALSE(acquire_lock(store)) << other;
    EXPECT_EQ(read_file(lock()), other);
    EXPECT_GT(age_of(lock()), 9);
  }
}

TEST_F(Lock, AStaleLockIsTakenOver) {
  write_lock("1", 600);
  EXPECT_TRUE(acquire_lock(store));
  EXPECT_EQ(read_file(lock()), own_id());
  EXPECT_LT(age_of(lock()), 60);
}

TEST_F(Lock, OwnLockIsClaimedAgain) {
  write_lock(" " + own_id() + "\n", 10);
  EXPECT_TRUE(acquire_lock(store));
  EXPECT_EQ(read_file(lock()), own_id());
}

TEST_F(Lock, TtlFromTheEnvironment) {
  ScopedEnv ttl("KESTO_SCHED_LOCK_TTL", "0");
  write_lock("1", 0);
  EXPECT_TRUE(acquire_lock(store));
  write_lock("1", -100);  // a modification time in the future counts as fresh
  EXPECT_FALSE(acquire_lock(store));
  ScopedEnv long_ttl("KESTO_SCHED_LOCK_TTL", "5000");
  write_lock("1", 4000);
  EXPECT_FALSE(acquire_lock(store));
}

// A heartbeat in the future (the clock went back since it was written) counts as written now:
// the lock is respected for its TTL from this moment and then ages out, instead of keeping every
// scheduler out until the clock catches up.
TEST_F(Lock, AHeartbeatInTheFutureAgesOutFromNow) {
  write_lock("1", -3 * 86400.0);
  EXPECT_FALSE(acquire_lock(store));
  EXPECT_EQ(read_file(lock()), "1");
  EXPECT_GT(age_of(lock()), -60) << "the heartbeat stays in the future";
  EXPECT_LT(age_of(lock()), 60);
  // Its TTL later it is abandoned like any other.
  set_age(lock(), 600);
  EXPECT_TRUE(acquire_lock(store));
  EXPECT_EQ(read_file(lock()), own_id());
}

TEST_F(Lock, AnUnwritableLockIsNotClaimed) {
  stdfs::create_directories(lock() / "inside");
  EXPECT_FALSE(acquire_lock(store));
  EXPECT_TRUE(stdfs::is_directory(lock()));
}

TEST_F(Lock, RefreshRenewsOnlyOwnLocksAndCreatesNothing) {
  refresh_lock(store);
  EXPECT_FALSE(stdfs::exists(store));
  write_lock("1", 300);
  refresh_lock(store);
  EXPECT_GT(age_of(lock()), 290);
  write_lock(own_id(), 300);
  refresh_lock(store);
  EXPECT_LT(age_of(lock()), 60);
}

TEST_F(Lock, ReleaseRemovesOnlyOwnLocks) {
  ASSERT_TRUE(acquire_lock(store));
  release_lock(store);
  EXPECT_FALSE(stdfs::exists(lock()));
  release_lock(store);  // nothing there: no error
  write_lock("1", 0);   // taken over by another process meanwhile
  release_lock(store);
  EXPECT_EQ(read_file(lock()), "1");
}

TEST_F(Lock, BackgroundSchedulerNeedsTheSwitchAndForLocalTheLock) {
  ScopedEnv delay("KESTO_SCHED_STARTUP_DELAY", "100000");
  EXPECT_FALSE(start_background_scheduler(store, "dev", "local"));
  EXPECT_FALSE(stdfs::exists(store));
  ScopedEnv on("KESTO_SCHED_ENABLED", "1");
  write_lock("1", 10);
  EXPECT_FALSE(start_background_scheduler(store, "dev", "local"));
  EXPECT_EQ(read_file(lock()), "1");
  write_lock("1", 1000);
  EXPECT_TRUE(start_background_scheduler(store, "dev", "local"));
  EXPECT_EQ(read_file(lock()), own_id());
}

}  // namespace
}  // namespace kesto::sources::scheduler

// Two local kesto-scheduler --once started at the same moment on one store: exactly one of them
// runs the due job, whether the store has no lock file yet or holds one that was abandoned.
namespace kesto::sources::scheduler {
namespace {
namespace lock_race_tests {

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

}  // namespace lock_race_tests
}  // namespace
}  // namespace kesto::sources::scheduler
