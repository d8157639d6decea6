// The spec audit tools: the cheap drift checks of one spec or of every implemented spec, and the
// language-model behaviour check, over the specs axis of the calling session's active project
// and environment and the settings' code root.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "kesto/audit/deep.hpp"
#include "kesto/audit/engine.hpp"
#include "kesto/llm/runner_factory.hpp"
#include "kesto/server/session.hpp"
#include "kesto/server/tool_declarations.hpp"

namespace kesto::server {

namespace {

using mcp::ToolArguments;

RagPipeline& specs_of(const LoadedScope& scope) {
  if (!scope.system->specs) throw RuntimeError("the specs pipeline is not assembled");
  return *scope.system->specs;
}

// The drift engine of the calling session: the settings' code root, refused when it is the whole
// disk or a home directory, read only as far as the caller still waits for the answer.
audit::AuditEngine drift_engine(const LoadedScope& scope, const CallContext& context) {
  audit::refuse_broad_code_root(scope.settings->code_root);
  audit::ScanLimits limits;
  limits.excluded_dirs = audit::kesto_owned_dirs();
  limits.excluded_dirs.emplace_back(scope.settings->persist_dir);
  limits.stop = context.request().stop;
  return audit::AuditEngine(specs_of(scope), scope.settings->code_root, std::move(limits));
}

Value not_found(const std::string& spec_id) {
  return Value{{"error", "Spec " + spec_id + " not found in the active project's specs collection."},
               {"spec_id", spec_id}};
}

// The finding given in place of a deep audit when its runner cannot be used now.
audit::DriftIssue runner_unavailable(const LlmRunner& runner) {
  return audit::DriftIssue{"behavior", "low",
                           "Deep audit skipped: no language-model runner is available (" + runner.describe() + ").",
                           "Configure KESTO_GHMODELS_TOKEN (or GH_TOKEN/GITHUB_TOKEN), or pass model \"copilot\" to "
                           "use the subprocess CLI.",
                           Value::object()};
}

// The deep findings of one spec, from its merged record, with the runner of `model` (the
// settings' model without one): the unavailable-runner finding when it cannot be used now.
// Throws RunnerBuildError when no runner can be built for the value.
// The server's runtime overrides of KESTO_COPILOT_TIMEOUT and KESTO_AUDIT_FILE_BUDGET take
// the place of the process environment's.
std::vector<audit::DriftIssue> deep_findings(const ServerState& state, const LoadedScope& scope,
                                             const std::optional<std::string>& model, const std::string& spec_id,
                                             const Value& meta) {
  std::shared_ptr<const LlmRunner> runner =
      llm::build_runner(model.value_or(scope.settings->ghmodels_model), *scope.settings, std::nullopt,
                        state.runtime_int("KESTO_COPILOT_TIMEOUT"));
  std::optional<std::int64_t> budget = state.runtime_int("KESTO_AUDIT_FILE_BUDGET");
  if (budget) budget = std::max(*budget, audit::MIN_ENV_FILE_BUDGET);
  audit::DeepAuditEngine engine(specs_of(scope), scope.settings->code_root, runner, budget);
  if (!engine.is_available()) return {runner_unavailable(*runner)};
  return engine.audit_record(spec_id, meta);
}

Value audit_spec(const ToolArguments& args, const CallContext& context, ServerState& state) {
  auto scope = context.scope();
  const std::string spec_id = args.text("spec_id");
  const audit::AuditEngine engine = drift_engine(scope, context);
  // The cheap and the deep audit share one read of the spec's record.
  const auto meta = audit::spec_record(specs_of(scope), spec_id);
  if (!meta) return not_found(spec_id);
  auto report = engine.build_report(spec_id, *meta);
  if (args.boolean("deep")) {
    std::vector<audit::DriftIssue> findings;
    try {
      findings = deep_findings(state, scope, args.optional_text("model"), spec_id, *meta);
    } catch (const llm::RunnerBuildError& failure) {
      return Value{{"error", failure.what()}, {"spec_id", spec_id}};
    }
    for (auto& finding : findings) report.issues.push_back(std::move(finding));
  }
  Value out = report.to_value();
  out["code_root"] = engine.code_root().string();
  return out;
}

Value audit_spec_behavior(const ToolArguments& args, const CallContext& context, ServerState& state) {
  auto scope = context.scope();
  const std::string spec_id = args.text("spec_id");
  // The deep audit alone answers nothing for an unknown spec; say so rather than report no drift.
  const auto meta = audit::spec_record(specs_of(scope), spec_id);
  if (!meta) return not_found(spec_id);
  std::vector<audit::DriftIssue> findings;
  try {
    findings = deep_findings(state, scope, args.optional_text("model"), spec_id, *meta);
  } catch (const llm::RunnerBuildError& failure) {
    return Value{{"error", failure.what()}, {"spec_id", spec_id}};
  }
  Value issues = Value::array();
  for (const auto& finding : findings) issues.push_back(finding.to_value());
  Value out = Value::object();
  out["spec_id"] = spec_id;
  out["issues"] = std::move(issues);
  out["has_drift"] = !findings.empty();
  out["severity"] = audit::worst_severity(findings);
  return out;
}

Value audit_implemented_specs(const ToolArguments&, const CallContext& context, ServerState&) {
  auto scope = context.scope();
  const audit::AuditEngine engine = drift_engine(scope, context);
  const auto reports = engine.audit_all(std::string("implemented"));
  std::int64_t with_drift = 0;
  Value maps = Value::array();
  for (const auto& report : reports) {
    if (report.has_drift()) ++with_drift;
    maps.push_back(report.to_value());
  }
  Value out = Value::object();
  out["project"] = scope.settings->project;
  out["environment"] = scope.settings->environment;
  out["code_root"] = engine.code_root().string();
  out["total_audited"] = static_cast<std::int64_t>(reports.size());
  out["with_drift"] = with_drift;
  out["reports"] = std::move(maps);
  return out;
}

}  // namespace

using namespace params;

ToolDeclaration audit_spec_tool() {
  return {"audit_spec",
          "Run drift checks against a single spec. The cheap deterministic checks (status, coverage, template) by "
          "default; `deep` true adds the slower language-model behaviour check. `model` overrides the deep audit's "
          "model with a short name (\"gpt-5\", \"gpt-5-mini\", \"claude-opus-4-6\"), a family alias (\"gpt\", "
          "\"claude\", \"opus\", \"sonnet\"), a full id (\"openai/gpt-5\") or \"copilot\" for the command-line "
          "runner; without it `KESTO_GHMODELS_MODEL`.",
          {text("spec_id"), flag("deep", false), text_or_null("model")},
          audit_spec,
          /*long_running=*/true};
}

ToolDeclaration audit_spec_behavior_tool() {
  return {"audit_spec_behavior",
          "Run only the LLM-powered behavior drift check (deep audit). For when the cheap checks passed but the "
          "code's behaviour may have drifted from the spec; `model` as for `audit_spec`.",
          {text("spec_id"), text_or_null("model")},
          audit_spec_behavior};
}

ToolDeclaration audit_implemented_specs_tool() {
  return {"audit_implemented_specs",
          "Run cheap drift checks across every `lifecycle=implemented` spec. A summary plus per-spec reports, for "
          "periodic sweeps during refactoring or review.",
          {},
          audit_implemented_specs,
          /*long_running=*/true};
}

}  // namespace kesto::server
