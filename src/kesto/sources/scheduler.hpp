#pragma once

// The binding scheduler: syncs the source bindings of one location ("cloud" or "local") on
// their intervals, with retries and exponential back-off, inside the server (on a thread of its
// own) or as the kesto-scheduler command. Whether a binding is due follows from its stored last
// run, so a restarted scheduler runs only what is really due.
//
// Two local schedulers on one store are kept apart by the lock file ".sched.lock" in the store
// directory: it holds the owner's process id, and its modification time is the owner's
// heartbeat; a lock not renewed for KESTO_SCHED_LOCK_TTL seconds counts as abandoned.
//
// Tuning comes from the process environment only (never from settings files):
// KESTO_SCHED_ENABLED, _POLL_INTERVAL, _STARTUP_DELAY, _JOB_TIMEOUT, _LOCK_TTL, _MAX_RETRIES and
// _BACKOFF_BASE. Everything logs on the logger kesto.scheduler.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kesto/core/clock.hpp"
#include "kesto/core/program.hpp"
#include "kesto/sources/bindings.hpp"

namespace kesto::sources::scheduler {

// Whether KESTO_SCHED_ENABLED, trimmed and lower-cased, is "1", "true", "yes" or "on"; read at
// each call.
bool is_enabled();

// <persist_dir>/.sched.lock
std::filesystem::path lock_path(const std::filesystem::path& persist_dir);

// Claims the lock of the store `persist_dir` (created with its parents when missing; a failure
// to create it throws OSError). Refused (false, the file untouched) when the lock file holds
// another process's id and is younger than KESTO_SCHED_LOCK_TTL seconds (default 600; a file
// exactly that old is abandoned; a modification time in the future is set to now and the lock
// respected, so it ages out one TTL from now). Otherwise this process's id is written as the whole content
// and the lock is released when the process exits normally (see release_lock); a failed write
// gives false. A lock file whose age or content cannot be read counts as abandoned, and an
// empty one as another process's. The lock file is only ever created exclusively (O_EXCL), and
// claims hold the lock of ".sched.lock.lock" (fs::FileLock) while they look at it, so of
// several processes or threads claiming at once, also over an abandoned lock, one wins.
bool acquire_lock(const std::filesystem::path& persist_dir);

// Renews the lock's modification time when the lock file holds this process's id; a lock of
// another process is never renewed, so an abandoned lock ages out whoever else runs a
// scheduler on the store. Creates nothing; errors are ignored.
void refresh_lock(const std::filesystem::path& persist_dir);

// Removes the lock file when it holds this process's id; a lock taken over by another process
// stays. Errors are ignored. Runs by itself at exit for every lock this process claimed.
void release_lock(const std::filesystem::path& persist_dir);

// Makes SIGINT and SIGTERM remove the lock this process claimed last (when it still holds this
// process's id) before the signal ends the process as it would have. For a program's main,
// after acquire_lock; the handler is async-signal-safe.
void release_lock_on_termination();

// Syncs one binding and returns its exit code (0 success); called with the binding, the store,
// the environment slug and the time-out in seconds.
using SyncFunction =
    std::function<int(const sources::SourceBinding&, const std::filesystem::path&, const std::string&, std::int64_t)>;

struct SchedulerOptions {
  std::filesystem::path persist_dir;  // the store whose bindings are synced
  std::string env_name;               // the environment slug of every sync
  std::string location = "cloud";     // only bindings whose location equals it run
  // The current time in seconds since the epoch, in the time base of the bindings' last runs.
  Clock clock = Clock::wall();
  // Blocks for the given number of seconds; zero or less returns at once. Empty: the system
  // sleep.
  std::function<void(double)> sleep = nullptr;
  // Empty: sources::sync_binding with the default ingestion program, after the connector's
  // configuration_problem(), thrown as SourceNotConfigured.
  SyncFunction sync = nullptr;
};

// Not thread safe: one thread runs a scheduler. Other processes and threads may change the
// bindings meanwhile; each tick reads them afresh.
class Scheduler {
 public:
  // Reads the tuning variables once; later changes of the environment do not reach it.
  explicit Scheduler(SchedulerOptions options);

  // Wait after the failed attempt `attempt` (from 1): backoff_base * 3^(attempt-1) seconds.
  std::int64_t backoff(std::int64_t attempt) const;

  // Up to max_retries syncs of `binding` with job_timeout, sleeping backoff(n) after each failed
  // attempt n but the last; a sync that throws counts as exit code -1 ("[<key>] sync crashed").
  // True when one attempt returned 0. Warns "[<key>] attempt n/N failed (rc=<rc>); retry in
  // <s>s" and, when all failed, logs "[<key>] all N attempts failed; deferring to next interval".
  bool run_with_retry(const sources::SourceBinding& binding);

  // One pass: every binding of this location that is due at one clock reading runs, one after
  // another; a binding whose every attempt failed gets its last run stamped with a fresh clock
  // reading, so it is tried again one interval later. A binding due because its last run lies
  // ahead of the clock (last_run_ahead) is logged once as a warning and stamped so too. Returns the keys that ran, in
  // order, successful or not. Errors outside the syncs (stamping, sleeping) end the tick and are thrown.
  std::vector<std::string> tick();

  // One tick; no start-up delay and no lock renewal.
  std::vector<std::string> run_once();

  // The syncs so far that could not run as their source is set up (SourceNotConfigured from
  // the sync: logged "[<key>] not synced: <problem>. ...", not retried, counted here).
  std::int64_t configuration_errors() const { return configuration_errors_; }

  // Logs "scheduler starting: location=... startup_delay=...s poll=...s", sleeps the start-up
  // delay, then forever: tick, refresh_lock, sleep poll_interval. A failing tick is logged
  // ("scheduler tick raised") and the loop goes on; only a failing sleep ends it (thrown).
  [[noreturn]] void run_forever();

  const std::filesystem::path persist_dir;
  const std::string env_name;
  const std::string location;
  const std::int64_t startup_delay;  // KESTO_SCHED_STARTUP_DELAY, default 120
  const std::int64_t max_retries;    // KESTO_SCHED_MAX_RETRIES, default 3, at least 1
  const std::int64_t backoff_base;   // KESTO_SCHED_BACKOFF_BASE, default 10
  const std::int64_t job_timeout;    // KESTO_SCHED_JOB_TIMEOUT, default 600
  const std::int64_t poll_interval;  // KESTO_SCHED_POLL_INTERVAL, default 30, at least 5

 private:
  Clock clock_;
  std::function<void(double)> sleep_;
  SyncFunction sync_;
  std::int64_t configuration_errors_ = 0;
};

// How a server runs the scheduler beside its main loop: when is_enabled(), and for "local" only
// after acquire_lock(persist_dir) succeeded, starts run_forever of a Scheduler with the default
// clock, sleep and sync on a detached thread (named "kesto-sched-" and the location, as far as
// the system's name length allows) that ends with the process. Returns whether it started.
// Errors while claiming the lock are thrown; an error that ends the loop is logged.
bool start_background_scheduler(const std::filesystem::path& persist_dir, const std::string& env_name,
                                const std::string& location);

// The kesto-scheduler command: "kesto-scheduler [--location {cloud,local}] [--once]". Loads
// the settings, claims the lock of the settings' store for "local" (another holder: "another
// scheduler holds the lock; exiting.", 0), then runs one tick (--once) or forever for the
// settings' environment, and returns 0; 2 after a --once tick in which a source could not run
// as it is set up (configuration_errors()). Usage errors and help throw args::ParseExit; an error
// loading the settings or of a tick passes out.
int run_command(int argc, const char* const* argv);

// kesto-scheduler for the program shell: timestamped INFO logging on standard error,
// run_command() with the process arguments.
Program program();

}  // namespace kesto::sources::scheduler
