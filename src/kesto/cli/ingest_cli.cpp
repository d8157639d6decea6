#include "kesto/cli/ingest_cli.hpp"

#include <algorithm>
#include <optional>

#include "kesto/cli/ingest_run.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/sources/connectors.hpp"

namespace kesto::cli {

namespace {

bool backup(const SettingsOverrides& scope) {
  return snapshots::backup({}, std::nullopt, snapshots::SnapshotSeam{.overrides = scope});
}

}  // namespace

std::string devops_pat_env(const std::string& project) {
  return sources::DevopsConnector().pat_env(project);
}

int run_ingest(const std::vector<std::string>& argv) {
  const args::Parser parser = build_ingest_parser();
  args::ParsedArgs args = parser.parse(argv);
  const int rc = args.handler()(args);
  if (rc == 0) {
    try {
      backup(ingest::scope_overrides(args));
    } catch (const std::exception& e) {
      get_logger("kesto.cli").warning("post-ingest snapshot skipped: %s", e);
    }
  }
  return rc;
}

Program ingest_program() {
  return Program{"kesto-ingest", LogFormat::bare, LogLevel::info, [](int argc, char** argv) {
                   // Stopped by a supervisor, `timeout` or Ctrl-C, the run takes its converter along.
                   process::stop_children_on_termination();
                   return run_ingest(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
                 }};
}

}  // namespace kesto::cli
