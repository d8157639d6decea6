#include "kesto/cli/ingest_commands.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "kesto/cli/ingest_args.hpp"
#include "kesto/cli/ingest_cli.hpp"
#include "kesto/core/clock.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/env_file.hpp"
#include "kesto/core/log.hpp"
#include "kesto/sources/bindings.hpp"

namespace kesto::cli::ingest {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto");
}

}  // namespace

int cmd_set_default(const args::ParsedArgs& args) {
  const std::string slug = args.get_string("project");
  const stdfs::path env_path = ".env";
  const auto old = env_file::commit_change(env_path, "KESTO_PROJECT", slug);
  const std::string shown = (stdfs::current_path() / env_path).string();
  if (!old) {
    logger().info("Set default project: KESTO_PROJECT=%s (added to %s)", slug, shown);
  } else if (*old != slug) {
    logger().info("Updated default project: %s → %s in %s", *old, slug, shown);
  } else {
    logger().info("Default project already %s — no change.", slug);
  }
  return 0;
}

int cmd_bindings(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  auto bindings = sources::load_bindings(settings.persist_dir);
  if (auto filter = opt(args, "project")) {
    std::erase_if(bindings, [&](const sources::SourceBinding& b) { return b.project != *filter; });
  }
  if (bindings.empty()) {
    logger().info("No source bindings registered.");
    return 0;
  }
  const double now = now_seconds();
  for (const auto& b : bindings) {
    std::string last = "never";
    if (b.last_run && *b.last_run != 0.0) last = std::to_string(static_cast<long long>(*b.last_run));
    const char* status = b.is_due(now) ? "overdue" : "waiting";
    char line[512];
    std::snprintf(line, sizeof line, "  %-30s  kind=%-8s  interval=%5llds  location=%-5s  last_run=%-12s  %s",
                  b.key().c_str(), b.kind.c_str(), static_cast<long long>(b.interval), b.location.c_str(), last.c_str(),
                  status);
    logger().info("%s", std::string(line));
  }
  return 0;
}

int cmd_unlink(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  const std::string project = opt(args, "project").value_or(settings.project);
  const std::string kind = args.get_string("kind");
  if (sources::remove_binding(settings.persist_dir, project, kind)) {
    logger().info("Unlinked %s::%s", project, kind);
    return 0;
  }
  logger().warning("No binding found for %s::%s — nothing removed.", project, kind);
  return 1;
}

int cmd_link_devops(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  sources::SourceBinding binding;
  binding.project = opt(args, "project").value_or(settings.project);
  binding.kind = "devops";
  binding.config = Value::object();
  binding.config["root_id"] = args.get_int("root_id");
  if (auto org = given_text(args, "org")) binding.config["org"] = *org;
  if (auto name = given_text(args, "project_name")) binding.config["project"] = *name;
  binding.interval = integer(args, "interval", 3600);
  binding.location = opt(args, "location").value_or("cloud");
  sources::put_binding(settings.persist_dir, binding);
  logger().info("Linked %s: root_id=%s interval=%ds location=%s", binding.key(), args.get_int("root_id"),
                binding.interval, binding.location);
  logger().info("Provision %s as an env var / container secret for sync to work.", devops_pat_env(binding.project));
  return 0;
}

int cmd_link_code(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  sources::SourceBinding binding;
  binding.project = opt(args, "project").value_or(settings.project);
  binding.kind = "code";
  binding.config = Value::object();
  binding.config["path"] = source_path(args).value_or(args.get_string("path"));
  binding.interval = integer(args, "interval", 3600);
  binding.location = "local";
  sources::put_binding(settings.persist_dir, binding);
  logger().info("Linked %s: path=%s interval=%ds (local scheduler — run kesto-scheduler --location local)",
                binding.key(), args.get_string("path"), binding.interval);
  return 0;
}

}  // namespace kesto::cli::ingest
