#include "kesto/snapshots/boot.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/auth/key_service.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/process.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/snapshots/zone_payload.hpp"

namespace kesto::snapshots {

namespace {

constexpr std::int64_t kDefaultChildSeconds = 300;

const Logger& logger() {
  static const Logger log = get_logger("kesto.boot");
  return log;
}

// The level named by KESTO_LOG_LEVEL: a level name in capitals (NOTSET lets everything through).
// Throws ValueError for any other text, an empty one included.
LogLevel level_from_env() {
  const std::optional<std::string> text = env_text("KESTO_LOG_LEVEL");
  if (!text) return LogLevel::info;
  const std::string& name = *text;
  if (name == "DEBUG" || name == "NOTSET") return LogLevel::debug;
  if (name == "INFO") return LogLevel::info;
  if (name == "WARNING" || name == "WARN") return LogLevel::warning;
  if (name == "ERROR") return LogLevel::error;
  if (name == "CRITICAL" || name == "FATAL") return LogLevel::critical;
  throw ValueError("Unknown level: " + quote(name));
}

// Runs a kesto-admin child in the foreground under its time limit; its exit status is not
// looked at. A child that cannot start or overruns (then killed) is logged with `what`.
void run_timed_child(const std::vector<std::string>& argv, const char* timeout_variable, const char* announcement,
                     const char* skipped) {
  const std::int64_t seconds =
      std::clamp<std::int64_t>(env_int(timeout_variable, kDefaultChildSeconds), -1, 1000000000);
  logger().info(announcement);
  try {
    process::run_foreground(argv, std::chrono::milliseconds(seconds * 1000));
  } catch (const std::exception& e) {
    logger().error(skipped, e);
  }
}

void maybe_rebuild_graph() {
  if (!env_flag("KESTO_BOOT_REBUILD_GRAPH")) return;
  // Field defaults, ./.env and the process environment, not the per-machine env file; a refused
  // value ends the boot.
  const Settings settings = Settings::build(SettingsSources{});
  if (!settings.graph_enabled) return;
  run_timed_child({"kesto-admin", "rebuild-graph", "--force"}, "KESTO_BOOT_GRAPH_TIMEOUT",
                  "kesto-boot: rebuilding graph from restored /data ...",
                  "kesto-boot: graph rebuild skipped (%s) \u2014 continuing.");
}

void maybe_seed_help() {
  if (!env_flag("KESTO_SEED_HELP")) return;
  run_timed_child({"kesto-admin", "seed-help"}, "KESTO_SEED_HELP_TIMEOUT",
                  "kesto-boot: seeding the kesto-help corpus ...",
                  "kesto-boot: seed-help skipped (%s) \u2014 continuing.");
}

// The grant map's auto-seed tests its own opt-in switch and logs its own outcome; a failing
// grant table never keeps the served command from starting.
void maybe_seed_authz() {
  try {
    auth::autoseed_from_env();
  } catch (const std::exception& e) {
    logger().error("kesto-boot: authz autoseed skipped (%s) \u2014 continuing.", e);
  }
}

constexpr const char* kBootUsage =
    "Usage: kesto-boot <cmd> [args...]\n"
    "\n"
    "Prepares a container's Kesto store, then runs <cmd> with its arguments in its place.\n"
    "Before the hand-over it records the store location in <home>/.env, restores the snapshots\n"
    "(KESTO_SNAPSHOT_ENABLED), rebuilds the graph (KESTO_BOOT_REBUILD_GRAPH), seeds the help\n"
    "corpus (KESTO_SEED_HELP) and seeds the access grants (KESTO_AUTHZ_AUTOSEED).\n"
    "Every argument after the program name belongs to <cmd>.\n"
    "\n"
    "  -h, --help  show this help and exit\n";

int boot(int argc, char** argv) {
  configure_logging(LogFormat::level_colon, level_from_env());
  if (argc < 2) {
    logger().error("kesto-boot: no command to exec. Usage: kesto-boot <cmd> [args...]");
    return 2;
  }
  // Asking for help prepares nothing: no store record, no restore, no hand-over.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kBootUsage;
    return 0;
  }
  try {
    paths::bootstrap_persist_dir();
  } catch (const std::exception& e) {
    logger().warning("kesto-boot: could not bootstrap persist dir (%s) \u2014 continuing.", e);
  }
  // What a restore that was stopped left behind goes before the next one runs.
  try {
    const std::filesystem::path store = zone_persist_dir();
    const Settings settings = Settings::build(SettingsSources{});
    remove_restore_leftovers(store, settings.graph_dir ? std::filesystem::path(*settings.graph_dir) : store / "graph");
  } catch (const std::exception& e) {
    logger().warning("kesto-boot: leftovers of an interrupted restore not looked for (%s) \u2014 continuing.", e);
  }
  try {
    restore();
  } catch (const std::exception& e) {
    logger().error("kesto-boot: snapshot restore unavailable (%s) \u2014 continuing.", e);
  }
  maybe_rebuild_graph();
  maybe_seed_help();
  maybe_seed_authz();

  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::execvp(argv[1], argv + 1);
  const int error = errno;
  std::cerr << "kesto-boot: cannot execute " << quote(argv[1]) << ": " << std::strerror(error) << '\n';
  return 1;
}

}  // namespace

Program boot_program() {
  return Program{"kesto-boot", LogFormat::level_colon, LogLevel::info, boot};
}

}  // namespace kesto::snapshots
