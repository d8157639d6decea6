#include "kesto/sources/sync.hpp"

#include "kesto/core/clock.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/process.hpp"
#include "kesto/sources/connectors.hpp"

namespace kesto::sources {

namespace stdfs = std::filesystem;

namespace {
Logger logger() {
  return get_logger("kesto.sources");
}
}  // namespace

stdfs::path default_ingest_program() {
  if (auto found = process::sibling_executable("kesto-ingest")) return *found;
  return "kesto-ingest";
}

int sync_binding(const SourceBinding& binding, const stdfs::path& persist_dir, const std::string& env_name,
                 std::int64_t timeout, const std::optional<stdfs::path>& ingest_program,
                 const std::optional<process::Environment>& base_env) {
  const SourceConnector* connector = get_connector(binding.kind);
  if (!connector) {
    logger().error("no connector for kind %r", binding.kind);
    return 3;
  }
  int rc = connector->export_source(binding.config, persist_dir, binding.project, timeout);
  if (rc != 0) {
    logger().error("[%s] export failed (rc=%d); skipping ingest", binding.kind, rc);
    return rc;
  }
  // The folder goes in the same argument as its option, so a folder whose name starts with "-"
  // cannot be taken for an option by the ingest's parser.
  std::vector<std::string> cmd{
      (ingest_program ? *ingest_program : default_ingest_program()).string(),
      connector->axis(),
      "--path=" + connector->ingest_path(persist_dir, binding.config).string(),
      "--project",
      binding.project,
      "--env",
      env_name,
  };
  process::Environment env = base_env ? *base_env : process::current_environment();
  env["KESTO_PERSIST_DIR"] = persist_dir.string();
  env["KESTO_GRAPH_ENABLED"] = "0";
  rc = run_child(cmd, binding.kind, timeout, env);
  if (rc == 0) set_last_run(persist_dir, binding.project, binding.kind, now_seconds());
  return rc;
}

}  // namespace kesto::sources
