#pragma once

// The one place that turns a model value and the settings into a language-model runner:
// "copilot" gives the command-line runner; any other value a hosted chat-completions runner,
// Azure OpenAI when the settings' provider is "azure", else GitHub Models for the model id the
// value resolves to. Building a runner starts no process and sends no request; callers check
// is_available() themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kesto/core/config.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/protocols.hpp"

namespace kesto::llm {

// No runner can be built for the value; what() is the reason, one line for the user.
KESTO_ERROR_KIND(RunnerBuildError, RuntimeError);

// A new runner for `agentic_value`:
// - no value: RunnerBuildError (the path without a model must not get here);
// - exactly "copilot": CopilotRunner with its environment defaults, `copilot_timeout` (in
//   seconds) in place of KESTO_COPILOT_TIMEOUT when given (a bad KESTO_COPILOT_TIMEOUT throws
//   its ValueError unchanged);
// - with llm_provider "azure": AzureOpenAIRunner for the deployment azure_deployment() gives,
//   with the Azure endpoint and API version settings;
// - else GitHubModelsRunner for resolve_model's id, with ghmodels_endpoint; a resolution
//   failure becomes RunnerBuildError with the same message and the failure nested.
// The effort is `reasoning_effort` when given and non-empty, else ghmodels_reasoning_effort;
// both hosted runners take ghmodels_max_completion_tokens and ghmodels_timeout_seconds. Logs
// nothing. Any thread.
std::unique_ptr<LlmRunner> build_runner(const std::optional<std::string>& agentic_value, const Settings& settings,
                                        const std::optional<std::string>& reasoning_effort = std::nullopt,
                                        std::optional<std::int64_t> copilot_timeout = std::nullopt);

// The Azure deployment name of a model value: a family alias replaced by its settings field's
// value, then the part after the last "/" (all of it without one). No trimming and no failure.
std::string azure_deployment(const std::string& agentic_value, const Settings& settings);

}  // namespace kesto::llm
