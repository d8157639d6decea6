#include "kesto/sources/scheduler.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/clock.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/sources/sync.hpp"

namespace kesto::sources::scheduler {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto.scheduler");
}

void system_sleep(double seconds) {
  if (!(seconds > 0)) return;
  // About 31 years; keeps the duration conversion in range.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

std::string own_id() {
  return std::to_string(::getpid());
}

// The id stored in a lock file, trimmed; no value when the file cannot be read.
std::optional<std::string> lock_owner(const stdfs::path& lock) {
  try {
    return text::strip(fs::read_bytes(lock));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The locks this process claimed, released at exit.
struct ClaimedLocks {
  std::mutex mutex;
  std::vector<stdfs::path> dirs;
  bool at_exit_registered = false;
};

ClaimedLocks& claimed() {
  // Never destroyed: the exit handler may run after static destructors.
  static ClaimedLocks* locks = new ClaimedLocks;
  return *locks;
}

void release_claimed_locks() {
  ClaimedLocks& locks = claimed();
  std::lock_guard<std::mutex> guard(locks.mutex);
  for (const auto& dir : locks.dirs) release_lock(dir);
}

// What the termination handler needs, prepared beforehand: it may only make system calls.
char signal_lock_path[4096];
char signal_owner_id[32];
volatile std::sig_atomic_t signal_lock_armed = 0;

void arm_signal_release(const stdfs::path& lock) {
  std::string path = lock.string();
  std::string id = own_id();
  if (path.size() >= sizeof signal_lock_path || id.size() >= sizeof signal_owner_id) return;
  signal_lock_armed = 0;
  std::memcpy(signal_lock_path, path.c_str(), path.size() + 1);
  std::memcpy(signal_owner_id, id.c_str(), id.size() + 1);
  signal_lock_armed = 1;
}

bool is_blank_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

extern "C" void release_lock_and_reraise(int sig) {
  int saved_errno = errno;
  if (signal_lock_armed) {
    int fd = ::open(signal_lock_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
        std::size_t begin = 0;
        auto end = static_cast<std::size_t>(n);
        while (begin < end && is_blank_byte(buf[begin])) ++begin;
        while (end > begin && is_blank_byte(buf[end - 1])) --end;
        std::size_t id_len = std::strlen(signal_owner_id);
        if (end - begin == id_len && std::memcmp(buf + begin, signal_owner_id, id_len) == 0) {
          ::unlink(signal_lock_path);
        }
      }
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  errno = saved_errno;
  ::raise(sig);
}

enum class Claim { created, exists, failed };

// Creates the lock file holding `id`, only when no lock file exists (O_EXCL), so that of two
// processes creating it at once exactly one succeeds. A file left half-written is removed.
Claim create_lock_file(const stdfs::path& lock, const std::string& id) {
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? Claim::exists : Claim::failed;
  bool ok = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(lock.c_str());
    return Claim::failed;
  }
  return Claim::created;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

bool is_enabled() {
  return env_flag("KESTO_SCHED_ENABLED");
}

stdfs::path lock_path(const stdfs::path& persist_dir) {
  return persist_dir / ".sched.lock";
}

bool acquire_lock(const stdfs::path& persist_dir) {
  stdfs::path lock = lock_path(persist_dir);
  std::error_code ec;
  stdfs::create_directories(persist_dir, ec);
  if (ec) raise_os_error(ec.value(), persist_dir.string());

  const std::string id = own_id();
  try {
    // Claims are settled one at a time: two processes that both find the lock abandoned must
    // not both take it over.
    fs::FileLock claim(lock);
    Claim made = create_lock_file(lock, id);
    if (made == Claim::exists) {
      // A lock whose age or owner cannot be read is taken over like an abandoned one, and this
      // process's own lock is claimed again.
      struct stat st {};
      bool take_over = true;
      if (::stat(lock.c_str(), &st) == 0) {
        if (std::optional<std::string> owner = lock_owner(lock); owner && *owner != id) {
          double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
          const double now = now_seconds();
          if (mtime > now) {
            // A heartbeat from the future (the clock was set back since) counts as one given
            // now: stamped so, the lock is respected this time and ages out one TTL from now
            // instead of when the clock catches up.
            ::utimensat(AT_FDCWD, lock.c_str(), nullptr, 0);
            take_over = false;
          } else {
            take_over = now - mtime >= static_cast<double>(env_int("KESTO_SCHED_LOCK_TTL", 600));
          }
        }
      }
      if (take_over) {
        ::unlink(lock.c_str());
        made = create_lock_file(lock, id);
      }
    }
    if (made != Claim::created) return false;
  } catch (const OSError&) {
    return false;
  }

  ClaimedLocks& locks = claimed();
  {
    std::lock_guard<std::mutex> guard(locks.mutex);
    if (std::find(locks.dirs.begin(), locks.dirs.end(), persist_dir) == locks.dirs.end()) {
      locks.dirs.push_back(persist_dir);
    }
    if (!locks.at_exit_registered) {
      std::atexit(release_claimed_locks);
      locks.at_exit_registered = true;
    }
  }
  arm_signal_release(lock);
  return true;
}

void refresh_lock(const stdfs::path& persist_dir) {
  stdfs::path lock = lock_path(persist_dir);
  if (lock_owner(lock) != own_id()) return;
  ::utimensat(AT_FDCWD, lock.c_str(), nullptr, 0);
}

void release_lock(const stdfs::path& persist_dir) {
  stdfs::path lock = lock_path(persist_dir);
  if (lock_owner(lock) != own_id()) return;
  ::unlink(lock.c_str());
}

void release_lock_on_termination() {
  struct sigaction action {};
  action.sa_handler = release_lock_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &action, nullptr);
}

Scheduler::Scheduler(SchedulerOptions options)
    : persist_dir(std::move(options.persist_dir)),
      env_name(std::move(options.env_name)),
      location(std::move(options.location)),
      startup_delay(env_int("KESTO_SCHED_STARTUP_DELAY", 120)),
      max_retries(env_int("KESTO_SCHED_MAX_RETRIES", 3, 1)),
      backoff_base(env_int("KESTO_SCHED_BACKOFF_BASE", 10)),
      job_timeout(env_int("KESTO_SCHED_JOB_TIMEOUT", 600)),
      poll_interval(env_int("KESTO_SCHED_POLL_INTERVAL", 30, 5)),
      clock_(std::move(options.clock)),
      sleep_(options.sleep ? std::move(options.sleep) : std::function<void(double)>(system_sleep)),
      sync_(options.sync ? std::move(options.sync)
                         : SyncFunction([](const sources::SourceBinding& binding, const stdfs::path& store,
                                           const std::string& env, std::int64_t timeout) {
                             if (const sources::SourceConnector* connector = sources::get_connector(binding.kind)) {
                               if (auto problem = connector->configuration_problem())
                                 throw sources::SourceNotConfigured(*problem);
                             }
                             return sources::sync_binding(binding, store, env, timeout);
                           })) {}

std::int64_t Scheduler::backoff(std::int64_t attempt) const {
  std::int64_t wait = backoff_base;
  for (std::int64_t i = 1; i < attempt; ++i) wait = saturating_mul(wait, 3);
  return wait;
}

bool Scheduler::run_with_retry(const sources::SourceBinding& binding) {
  const std::string key = binding.key();
  for (std::int64_t attempt = 1; attempt <= max_retries; ++attempt) {
    int rc = 0;
    try {
      rc = sync_(binding, persist_dir, env_name, job_timeout);
    } catch (const sources::SourceNotConfigured& e) {
      logger().error("[%s] not synced: %s. This is a configuration error; it is not retried.", key, e.what());
      ++configuration_errors_;
      return false;
    } catch (const std::exception& e) {
      logger().error("[%s] sync crashed\n%s", key, error_chain(e));
      rc = -1;
    }
    if (rc == 0) return true;
    if (attempt < max_retries) {
      std::int64_t wait = backoff(attempt);
      logger().warning("[%s] attempt %d/%d failed (rc=%s); retry in %ds", key, static_cast<long long>(attempt),
                       static_cast<long long>(max_retries), rc, static_cast<long long>(wait));
      sleep_(static_cast<double>(wait));
    }
  }
  logger().error("[%s] all %d attempts failed; deferring to next interval", key, static_cast<long long>(max_retries));
  return false;
}

std::vector<std::string> Scheduler::tick() {
  std::vector<std::string> ran;
  const double now = clock_.now();
  for (const auto& binding : sources::load_bindings(persist_dir)) {
    if (binding.location != location) continue;
    if (!binding.is_due(now)) continue;
    const bool ahead = binding.last_run_ahead(now);
    if (ahead) {
      logger().warning(
          "[%s] last run %s lies ahead of the clock (%s) by more than its interval; the clock was set "
          "back \u2014 running it now",
          binding.key(), utc_timestamp(static_cast<std::time_t>(*binding.last_run)),
          utc_timestamp(static_cast<std::time_t>(now)));
    }
    ran.push_back(binding.key());
    // A binding run after its stamp was found ahead is stamped by this clock whatever the
    // outcome, so it follows its interval again and the warning is not repeated.
    if (!run_with_retry(binding) || ahead) {
      sources::set_last_run(persist_dir, binding.project, binding.kind, clock_.now());
    }
  }
  return ran;
}

std::vector<std::string> Scheduler::run_once() {
  return tick();
}

void Scheduler::run_forever() {
  logger().info("scheduler starting: location=%s startup_delay=%ss poll=%ss", location,
                static_cast<long long>(startup_delay), static_cast<long long>(poll_interval));
  sleep_(static_cast<double>(startup_delay));
  for (;;) {
    try {
      tick();
      refresh_lock(persist_dir);
    } catch (const std::exception& e) {
      logger().error("scheduler tick raised\n%s", error_chain(e));
    }
    sleep_(static_cast<double>(poll_interval));
  }
}

bool start_background_scheduler(const stdfs::path& persist_dir, const std::string& env_name,
                                const std::string& location) {
  if (!is_enabled()) return false;
  if (location == "local" && !acquire_lock(persist_dir)) return false;
  auto scheduler = std::make_shared<Scheduler>(
      SchedulerOptions{.persist_dir = persist_dir, .env_name = env_name, .location = location});
  std::thread worker([scheduler] {
    try {
      scheduler->run_forever();
    } catch (const std::exception& e) {
      logger().error("scheduler stopped\n%s", error_chain(e));
    }
  });
  // Thread names are limited to 15 characters.
  std::string name = ("kesto-sched-" + location).substr(0, 15);
  ::pthread_setname_np(worker.native_handle(), name.c_str());
  worker.detach();
  return true;
}

int run_command(int argc, const char* const* argv) {
  args::Parser parser("kesto-scheduler", "Binding-driven scheduler.");
  parser.add_argument("--location").choices({"cloud", "local"}).default_value(std::string("cloud"));
  parser.add_argument("--once").store_true().help("Run one tick and exit (scheduled-task mode).");
  args::ParsedArgs args = parser.parse(argc, argv);
  Settings settings = load_settings();
  const std::string location = args.get_string("location");
  const stdfs::path store = settings.persist_dir;
  if (location == "local") {
    if (!acquire_lock(store)) {
      logger().info("another scheduler holds the lock; exiting.");
      return 0;
    }
    release_lock_on_termination();
  }
  Scheduler scheduler({.persist_dir = store, .env_name = settings.environment, .location = location});
  if (args.get_bool("once")) {
    scheduler.run_once();
    // A failed sync is tried again on the next run; a source that cannot run as it is set up
    // is an error of the set-up, which the caller must see.
    if (scheduler.configuration_errors() > 0) return 2;
  } else {
    scheduler.run_forever();
  }
  return 0;
}

Program program() {
  return Program{"kesto-scheduler", LogFormat::timestamped, LogLevel::info,
                 [](int argc, char** argv) { return run_command(argc, argv); }};
}

}  // namespace kesto::sources::scheduler
