#include "kesto/cli/audit_cli.hpp"

#include <iostream>
#include <memory>
#include <optional>

#include "kesto/audit/deep.hpp"
#include "kesto/audit/engine.hpp"
#include "kesto/audit/summary.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/lifecycle.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/llm/models_catalog.hpp"
#include "kesto/llm/runner_factory.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::cli {

namespace {

namespace stdfs = std::filesystem;

const Logger& logger() {
  static const Logger log = get_logger("kesto-audit");
  return log;
}

std::optional<std::string> option(const args::ParsedArgs& args, const std::string& dest) {
  return args.get_optional_string(dest);
}

// The settings fields the scope flags name; they win over the environment and the env files.
SettingsOverrides scope_overrides(const args::ParsedArgs& args) {
  SettingsOverrides scope;
  if (auto project = option(args, "project"); project && !project->empty()) scope["project"] = *project;
  if (auto env = option(args, "environment"); env && !env->empty()) scope["environment"] = *env;
  if (auto root = option(args, "code_root")) scope["code_root"] = *root;
  return scope;
}

Value null_or(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value();
}

void write_report(const std::string& output, const Value& report) {
  const stdfs::path path(output);
  if (!json::write_report_file(path, report)) {
    const stdfs::path folder = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    throw FileNotFoundError("No such directory for the drift report: " + quote(folder.string()));
  }
}

int cmd_drift(const args::ParsedArgs& args) {
  const Settings settings = load_settings(scope_overrides(args));
  try {
    audit::refuse_broad_code_root(settings.code_root, option(args, "code_root") ? "--code-root" : "KESTO_CODE_ROOT");
  } catch (const ValueError& refused) {
    logger().error("%s", refused.what());
    return 2;
  }
  const system::KestoSystem kesto = system::build_system(settings);
  audit::ScanLimits limits;
  limits.excluded_dirs = audit::kesto_owned_dirs();
  audit::AuditEngine engine(*kesto.specs, settings.code_root, std::move(limits));

  const auto spec = option(args, "spec");
  const auto lifecycle = option(args, "lifecycle");
  std::vector<audit::DriftReport> reports;
  // The record of the one spec asked for, read once for the cheap and the deep audit.
  std::optional<Value> spec_meta;
  if (spec && !spec->empty()) {
    spec_meta = audit::spec_record(*kesto.specs, *spec);
    if (!spec_meta) {
      logger().error("Spec %r not found in project=%s env=%s.", *spec, settings.project, settings.environment);
      return 2;
    }
    reports.push_back(engine.build_report(*spec, *spec_meta));
  } else {
    std::optional<std::string> filter;
    if (lifecycle) filter = lifecycle::assert_canonical(*lifecycle);
    reports = engine.audit_all(filter);
  }

  const auto agentic = option(args, "agentic");
  const bool deep = args.get_bool("deep") || agentic.has_value();
  if (deep) {
    const std::string model = agentic && !agentic->empty() ? *agentic : AUDIT_DEFAULT_MODEL;
    const std::string effort = option(args, "reasoning_effort").value_or(AUDIT_DEFAULT_EFFORT);
    std::shared_ptr<const LlmRunner> runner;
    try {
      runner = llm::build_runner(model, settings, effort);
    } catch (const llm::RunnerBuildError& failure) {
      logger().error("%s", failure.what());
      return 2;
    }
    audit::DeepAuditEngine deep_engine(*kesto.specs, settings.code_root, runner);
    if (!deep_engine.is_available()) {
      logger().error(
          "Deep audit runner not ready: %s. Configure KESTO_GHMODELS_TOKEN (or GH_TOKEN/GITHUB_TOKEN), or pass "
          "--agentic copilot to use the subprocess CLI.",
          runner->describe());
      return 2;
    }
    logger().info("Using deep audit runner: %s", runner->describe());
    for (auto& report : reports) {
      auto findings =
          spec_meta ? deep_engine.audit_record(report.spec_id, *spec_meta) : deep_engine.audit_spec(report.spec_id);
      for (auto& finding : findings) report.issues.push_back(std::move(finding));
    }
  }

  std::int64_t with_drift = 0;
  Value report_list = Value::array();
  for (const auto& report : reports) {
    if (report.has_drift()) ++with_drift;
    report_list.push_back(report.to_value());
  }
  Value report_map = Value::object();
  report_map["project"] = settings.project;
  report_map["project_id"] = kesto.project_id;
  report_map["environment"] = settings.environment;
  report_map["code_root"] = paths::resolve_links_or_normal(settings.code_root).string();
  report_map["lifecycle_filter"] = null_or(lifecycle);
  report_map["spec_filter"] = null_or(spec);
  report_map["total_specs_audited"] = static_cast<std::int64_t>(reports.size());
  report_map["specs_with_drift"] = with_drift;
  report_map["reports"] = std::move(report_list);

  const auto output = option(args, "output");
  if (output && !output->empty()) {
    write_report(*output, report_map);
    std::cout << "Wrote drift report \u2192 " << *output << "\n";
  } else {
    audit::print_human(std::cout, report_map, reports);
  }
  std::cout.flush();
  for (const auto& report : reports) {
    if (report.severity() == "high") return 1;
  }
  return 0;
}

}  // namespace

args::Parser build_audit_parser() {
  args::Parser parser("kesto-audit", std::string("Kesto audit CLI \u2014 drift detection and related checks."));
  auto& commands = parser.add_subparsers("command", true);
  args::Parser& drift =
      commands.add_parser("drift", std::string("Run cheap drift checks against the active project's specs."));
  drift.add_argument("--project").help("Override KESTO_PROJECT for this run.");
  drift.add_argument("--env")
      .dest("environment")
      .metavar("ENV")
      .converter("_env", system::environment_argument)
      .help("Override KESTO_ENVIRONMENT for this run. Standard: dev, col, pre, prd.");
  drift.add_argument("--code-root")
      .help(
          "Path to the working tree against which `related_files` are resolved. Default: from KESTO_CODE_ROOT env / "
          "Settings (CWD if unset).");
  drift.add_argument("--spec").help("Audit only this spec ID (e.g. US-102). Default: all specs.");
  std::vector<std::string> lifecycles(lifecycle::LIFECYCLE_VALUES.begin(), lifecycle::LIFECYCLE_VALUES.end());
  drift.add_argument("--lifecycle").choices(lifecycles).help("Audit only specs with this lifecycle value.");
  drift.add_argument("-o", "--output").help("Write JSON report to this file. Default: human summary on stdout.");
  drift.add_argument("--deep").store_true().help(
      "Also run the LLM-powered behavior drift check (one LLM call per implemented spec \u2014 slower but catches "
      "divergences cheap checks can't see). Pair with --agentic to choose the runtime.");
  drift.add_argument("--agentic")
      .nargs(args::Nargs::Optional)
      .const_value(std::string(AUDIT_DEFAULT_MODEL))
      .metavar("MODEL")
      .help(
          "Runner for the deep audit. Default (bare flag): GitHub Models with gpt-5-mini. `copilot`: subprocess "
          "Copilot CLI. Or any short-name: " +
          text::join(llm::list_shortnames(), ", ") +
          ". Family aliases: gpt, claude, sonnet, opus. Or a full id (openai/gpt-5, ...). Implies --deep when used.");
  drift.add_argument("--reasoning-effort")
      .choices({"minimal", "low", "medium", "high"})
      .help(std::string("Override reasoning_effort for the deep audit. Default for audit: ") + AUDIT_DEFAULT_EFFORT +
            " (semantic comparison benefits from real reasoning budget).");
  drift.set_handler(cmd_drift);
  return parser;
}

int run_audit(const std::vector<std::string>& argv) {
  const args::Parser parser = build_audit_parser();
  args::ParsedArgs args = parser.parse(argv);
  return args.handler()(args);
}

Program audit_program() {
  return Program{"kesto-audit", LogFormat::bare, LogLevel::info, [](int argc, char** argv) {
                   return run_audit(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
                 }};
}

}  // namespace kesto::cli
