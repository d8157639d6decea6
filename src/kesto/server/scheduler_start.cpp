#include "kesto/server/scheduler_start.hpp"

#include <pthread.h>

#include <thread>

#include "kesto/core/log.hpp"

namespace kesto::server {

namespace {
const Logger logger = get_logger("kesto.mcp_server");
}  // namespace

bool start_scheduler(const ServerState& state, const std::string& location, const SchedulerHooks& hooks) {
  if (!hooks.present()) return false;
  if (!hooks.is_enabled()) return false;
  auto settings = state.settings();
  if (!settings) return false;
  if (location == "local" && !hooks.acquire_lock(settings->persist_dir)) {
    logger.info("scheduler: another local instance holds the lock; not starting.");
    return false;
  }
  std::function<void()> loop = hooks.build(settings->persist_dir, settings->environment, location);
  std::thread thread([loop = std::move(loop), location]() {
    // The kernel keeps 15 characters of a thread name, too few for "kesto-scheduler-" and the
    // location; this form still ends in the location.
    std::string os_name = ("kesto-sch-" + location).substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
    try {
      loop();
    } catch (const std::exception& error) {
      // An exception must not leave a detached thread: it would end the whole server.
      logger.error("scheduler stopped \u2014 %s", error);
    }
  });
  thread.detach();
  logger.info("Scheduler started (location=%s, KESTO_SCHED_ENABLED).", location);
  return true;
}

}  // namespace kesto::server
