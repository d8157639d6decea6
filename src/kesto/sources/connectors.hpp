#pragma once

// Source connectors: for each kind of outside source, the ingestion axis it feeds, the
// environment variable that must hold its credential, the folder the ingest reads and how that
// folder is refreshed before an ingest. Two kinds exist: "devops" (a DevOps board mirrored into
// the store directory by an external exporter script) and "code" (a local source tree, ingested
// where it lies). A further kind of source is a further connector; the binding store and the
// scheduler stay as they are.
//
// Also here: the one way the sources module runs a child program and logs what it wrote.
// Everything logs on the logger kesto.sources. Connectors keep no state; all functions may be
// called from several threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/value.hpp"

namespace kesto::sources {

// The exporter script used when KESTO_EXPORT_DEVOPS_PATH is not set.
inline constexpr const char* DEFAULT_DEVOPS_EXPORTER = "/opt/kesto/scripts/export_devops.py";
inline constexpr const char* DEVOPS_EXPORTER_ENV = "KESTO_EXPORT_DEVOPS_PATH";
// The prefix of every DevOps credential variable.
inline constexpr const char* DEVOPS_PAT_PREFIX = "AZURE_DEVOPS_PAT_";

class SourceConnector {
 public:
  virtual ~SourceConnector() = default;

  // The source kind: the connector's registry key and the second half of a binding key.
  virtual std::string kind() const = 0;
  // The kesto-ingest subcommand (axis) that ingests this source.
  virtual std::string axis() const = 0;
  // The name of the environment variable that must hold the credential for `project`; empty
  // when the kind needs none.
  virtual std::string pat_env(const std::string& project) const = 0;
  // The folder the ingest reads for a binding with this config.
  virtual std::filesystem::path ingest_path(const std::filesystem::path& persist_dir, const Value& config) const = 0;
  // Refreshes that folder; returns an exit code, 0 meaning success. `timeout` is in whole
  // seconds. Errors other than a missing program or a time-out (which are exit codes) reach
  // the caller.
  virtual int export_source(const Value& config, const std::filesystem::path& persist_dir, const std::string& project,
                            std::int64_t timeout) const = 0;
  // What keeps every export from running until someone changes the set-up (a missing program),
  // as a sentence naming the setting to change; none when an export can run.
  virtual std::optional<std::string> configuration_problem() const { return std::nullopt; }
};

// A sync that cannot run as the source is set up; trying again changes nothing.
KESTO_ERROR_KIND(SourceNotConfigured, RuntimeError);

// An Azure DevOps board. Its export runs the exporter script (KESTO_EXPORT_DEVOPS_PATH, else
// DEFAULT_DEVOPS_EXPORTER) with python3 under the time-out, in an environment that adds
// KESTO_PROJECT, KESTO_PERSIST_DIR, KESTO_DEVOPS_ORG, KESTO_DEVOPS_PROJECT and
// KESTO_DEVOPS_EPIC_ID (from the config entries "org", "project" and "root_id"; the first two
// default to this process's variables) to this process's. The credential reaches the script by
// inheritance only. A missing script gives 2 with the error "[devops] exporter not found at
// <path>", nothing started. The script must write the mirror into ingest_path().
class DevopsConnector final : public SourceConnector {
 public:
  std::string kind() const override { return "devops"; }
  std::string axis() const override { return "devops"; }
  // DEVOPS_PAT_PREFIX + credential_slug(project).
  std::string pat_env(const std::string& project) const override;
  // <persist_dir>/devops_mirror/devops; the config is not read.
  std::filesystem::path ingest_path(const std::filesystem::path& persist_dir, const Value& config) const override;
  int export_source(const Value& config, const std::filesystem::path& persist_dir, const std::string& project,
                    std::int64_t timeout) const override;
  // The exporter script is missing: names it and KESTO_EXPORT_DEVOPS_PATH.
  std::optional<std::string> configuration_problem() const override;
};

// A local source tree: no credential, nothing to export (0, nothing logged).
class CodeConnector final : public SourceConnector {
 public:
  std::string kind() const override { return "code"; }
  std::string axis() const override { return "code"; }
  std::string pat_env(const std::string&) const override { return ""; }
  // The config entry "path" as text (missing: "."), with repeated separators, "." steps and a
  // trailing separator dropped; ".." steps and links stay. Relative paths stay relative.
  std::filesystem::path ingest_path(const std::filesystem::path& persist_dir, const Value& config) const override;
  int export_source(const Value&, const std::filesystem::path&, const std::string&, std::int64_t) const override {
    return 0;
  }
};

// The connector of `kind`, or nullptr for an unknown kind. The connectors live as long as the
// process.
const SourceConnector* get_connector(const std::string& kind);

// The registered kinds in ascending order: "code", "devops".
std::vector<std::string> known_kinds();

// The credential slug of a project: upper-cased, every run of characters other than A-Z and
// 0-9 replaced by one "_", "_" trimmed from both ends ("my-proj" gives "MY_PROJ", "-x-" gives
// "X"). The one rule for every reader and teller of a DevOps credential variable name.
std::string credential_slug(const std::string& project);

// Runs `cmd` (no shell, our working directory) under `timeout` whole seconds with `env` (no
// value: this process's environment) and logs on kesto.sources, prefixing each line with
// "[<task>] ": "launching (timeout <n>s)" first; after the child ended, each line of its
// standard output at info level, then each line of its standard error at warning level
// (decoded as UTF-8 with U+FFFD for invalid bytes). Returns the child's exit status (minus the
// signal number when a signal ended it); 124 after a time-out, when the child and its process
// group were killed ("timed out after <n>s — killed", none of the output logged); 127 when the
// program does not exist ("cannot launch (<reason>)"). Any other failure to start it throws
// (PermissionError, OSError).
int run_child(const std::vector<std::string>& cmd, const std::string& task, std::int64_t timeout,
              const std::optional<process::Environment>& env = std::nullopt);

}  // namespace kesto::sources
