#include "kesto/sources/connectors.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::sources {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto.sources");
}

bool is_slug_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The lexical form a path text gets as a path object: empty and "." steps dropped, so repeated
// and trailing separators vanish; ".." and links are left alone. POSIX keeps exactly two
// leading separators as they are.
std::string lexical_path(const std::string& text) {
  std::string root;
  if (text.rfind("//", 0) == 0 && text.rfind("///", 0) != 0) {
    root = "//";
  } else if (!text.empty() && text[0] == '/') {
    root = "/";
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  std::string joined = text::join(parts, "/");
  if (root.empty()) return joined.empty() ? "." : joined;
  return root + joined;
}

std::string config_text(const Value& config, const char* key, const std::string& fallback) {
  if (config.is_object() && config.contains(key)) return str(config[key]);
  return fallback;
}

std::string env_or_empty(const process::Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

void log_lines(LogLevel level, const std::string& task, const std::string& bytes) {
  for (const auto& line : text::splitlines(text::encode(text::decode(bytes)))) {
    logger().log(level, "[%s] %s", {task, line});
  }
}

}  // namespace

std::string credential_slug(const std::string& project) {
  std::string upper = text::upper(project);
  std::string out;
  bool in_run = false;
  for (char c : upper) {
    if (is_slug_char(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "";
  std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string DevopsConnector::pat_env(const std::string& project) const {
  return DEVOPS_PAT_PREFIX + credential_slug(project);
}

stdfs::path DevopsConnector::ingest_path(const stdfs::path& persist_dir, const Value&) const {
  return persist_dir / "devops_mirror" / "devops";
}

namespace {
// The exporter script this process would run.
std::string devops_exporter(const process::Environment& env) {
  auto configured = env.find(DEVOPS_EXPORTER_ENV);
  return configured != env.end() ? configured->second : std::string(DEFAULT_DEVOPS_EXPORTER);
}
}  // namespace

std::optional<std::string> DevopsConnector::configuration_problem() const {
  const std::string script = devops_exporter(process::current_environment());
  std::error_code ec;
  if (stdfs::exists(stdfs::path(script), ec)) return std::nullopt;
  return "the DevOps exporter is not found at " + script + "; set " + DEVOPS_EXPORTER_ENV + " to the exporter script";
}

int DevopsConnector::export_source(const Value& config, const stdfs::path& persist_dir, const std::string& project,
                                   std::int64_t timeout) const {
  process::Environment env = process::current_environment();
  const std::string script = devops_exporter(env);
  std::error_code ec;
  if (!stdfs::exists(stdfs::path(script), ec)) {
    logger().error("[devops] exporter not found at %s", script);
    return 2;
  }
  env["KESTO_PROJECT"] = project;
  env["KESTO_PERSIST_DIR"] = persist_dir.string();
  env["KESTO_DEVOPS_ORG"] = config_text(config, "org", env_or_empty(env, "KESTO_DEVOPS_ORG"));
  env["KESTO_DEVOPS_PROJECT"] = config_text(config, "project", env_or_empty(env, "KESTO_DEVOPS_PROJECT"));
  env["KESTO_DEVOPS_EPIC_ID"] = config_text(config, "root_id", "");
  return run_child({"python3", script}, "devops-export", timeout, env);
}

stdfs::path CodeConnector::ingest_path(const stdfs::path&, const Value& config) const {
  return lexical_path(config_text(config, "path", ""));
}

namespace {
const std::map<std::string, std::unique_ptr<SourceConnector>>& registry() {
  static const std::map<std::string, std::unique_ptr<SourceConnector>> connectors = [] {
    std::map<std::string, std::unique_ptr<SourceConnector>> made;
    auto add = [&made](std::unique_ptr<SourceConnector> connector) {
      std::string kind = connector->kind();
      made.emplace(std::move(kind), std::move(connector));
    };
    add(std::make_unique<DevopsConnector>());
    add(std::make_unique<CodeConnector>());
    return made;
  }();
  return connectors;
}
}  // namespace

const SourceConnector* get_connector(const std::string& kind) {
  auto it = registry().find(kind);
  return it == registry().end() ? nullptr : it->second.get();
}

std::vector<std::string> known_kinds() {
  std::vector<std::string> kinds;
  for (const auto& entry : registry()) kinds.push_back(entry.first);
  return kinds;
}

int run_child(const std::vector<std::string>& cmd, const std::string& task, std::int64_t timeout,
              const std::optional<process::Environment>& env) {
  logger().info("[%s] launching (timeout %ss)", task, static_cast<long long>(timeout));
  process::RunOptions options;
  options.env = env;
  // Far beyond any real run; keeps the conversion to milliseconds in range.
  constexpr std::int64_t longest = 1'000'000'000'000;
  options.timeout = std::chrono::seconds(std::min(timeout, longest));
  process::RunResult result;
  try {
    result = process::run(cmd, options);
  } catch (const process::TimeoutExpired&) {
    logger().error("[%s] timed out after %ss \u2014 killed", task, static_cast<long long>(timeout));
    return 124;
  } catch (const FileNotFoundError& e) {
    logger().error("[%s] cannot launch (%s)", task, e);
    return 127;
  }
  log_lines(LogLevel::info, task, result.out);
  log_lines(LogLevel::warning, task, result.err);
  return result.exit_code;
}

}  // namespace kesto::sources
