#pragma once

// The one sync executor: a binding's source is exported by its connector, then the exported or
// linked folder is ingested by a kesto-ingest child process into the same store directory,
// incrementally and without touching the knowledge graph. Logs on kesto.sources.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kesto/core/process.hpp"
#include "kesto/sources/bindings.hpp"

namespace kesto::sources {

// The time-out, in seconds, of each of a sync's two children when the caller names none.
inline constexpr std::int64_t DEFAULT_SYNC_TIMEOUT = 600;

// The ingestion program a sync runs: kesto-ingest beside the running executable, else on PATH,
// else the bare name (whose start then fails as a missing program).
std::filesystem::path default_ingest_program();

// Syncs `binding` (its project, kind and config; when to sync is the caller's decision) into
// the store `persist_dir` for the environment `env_name`:
//   1. no connector for the kind: the error "no connector for kind '<kind>'", result 3;
//   2. the connector's export under `timeout`; a non-zero result r is returned after the error
//      "[<kind>] export failed (rc=<r>); skipping ingest";
//   3. `ingest_program` <axis> --path=<folder> --project <project> --env <env_name>, run under
//      `timeout` afresh with `base_env` (none: this process's environment) plus
//      KESTO_PERSIST_DIR=<persist_dir> and KESTO_GRAPH_ENABLED=0; its output is logged by
//      run_child.
//   4. only when the ingest returned 0, the binding's last run is stamped with the current
//      wall-clock time (set_last_run).
// Returns 0 on success, else the failing step's code: 2 (exporter missing, or the ingest's own
// code), 3, 124 (time-out), 127 (program missing) or the child's own code. A failure to start
// a child other than a missing program, and a failure to stamp the binding, are thrown.
// Thread safe; blocks for up to twice `timeout`.
int sync_binding(const SourceBinding& binding, const std::filesystem::path& persist_dir, const std::string& env_name,
                 std::int64_t timeout = DEFAULT_SYNC_TIMEOUT,
                 const std::optional<std::filesystem::path>& ingest_program = std::nullopt,
                 const std::optional<process::Environment>& base_env = std::nullopt);

}  // namespace kesto::sources
