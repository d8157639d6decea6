// Tools that clients list although the subsystem behind them is not part of this build yet:
// the spec audits and the DevOps write-back. Each is declared like any other
// tool, and its body answers a tool error naming it.

#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/server/tool_declarations.hpp"

namespace kesto::server {

namespace {

ToolDeclaration pending(std::string name, std::string description, std::vector<mcp::Param> parameters) {
  ToolBody body = [name](const mcp::ToolArguments&, const mcp::RequestContext&, ServerState&) -> Value {
    throw NotImplementedError(missing_body_message(name));
  };
  return {std::move(name), std::move(description), std::move(parameters), std::move(body)};
}

}  // namespace

using namespace params;

ToolDeclaration audit_spec_tool() {
  return pending("audit_spec",
                 "Run drift checks against a single spec. The cheap deterministic checks (status, coverage, "
                 "template) by default; `deep` true adds the slower language-model behaviour check. `model` "
                 "overrides the deep audit's model with a short name (\"gpt-5\", \"gpt-5-mini\", "
                 "\"claude-opus-4-6\"), a family alias (\"gpt\", \"claude\", \"opus\", \"sonnet\"), a full id "
                 "(\"openai/gpt-5\") or \"copilot\" for the command-line runner; without it `KESTO_GHMODELS_MODEL`.",
                 {text("spec_id"), flag("deep", false), text_or_null("model")});
}

ToolDeclaration audit_spec_behavior_tool() {
  return pending("audit_spec_behavior",
                 "Run only the LLM-powered behavior drift check (deep audit). For when the cheap checks passed but the "
                 "code's behaviour may have drifted from the spec; `model` as for `audit_spec`.",
                 {text("spec_id"), text_or_null("model")});
}

ToolDeclaration audit_implemented_specs_tool() {
  return pending("audit_implemented_specs",
                 "Run cheap drift checks across every `lifecycle=implemented` spec. A summary plus per-spec reports, "
                 "for periodic sweeps during refactoring or review.",
                 {});
}

}  // namespace kesto::server
