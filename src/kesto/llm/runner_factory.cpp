#include "kesto/llm/runner_factory.hpp"

#include <exception>

#include "kesto/llm/azure_openai_runner.hpp"
#include "kesto/llm/copilot_runner.hpp"
#include "kesto/llm/github_models_runner.hpp"
#include "kesto/llm/models_catalog.hpp"

namespace kesto::llm {

std::string azure_deployment(const std::string& agentic_value, const Settings& settings) {
  const std::pair<const char*, const std::string*> families[] = {
      {"gpt", &settings.family_gpt},
      {"claude", &settings.family_claude},
      {"sonnet", &settings.family_sonnet},
      {"opus", &settings.family_opus},
  };
  std::string value = agentic_value;
  for (const auto& [alias, field] : families) {
    if (agentic_value == alias) {
      value = *field;
      break;
    }
  }
  auto slash = value.rfind('/');
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

std::unique_ptr<LlmRunner> build_runner(const std::optional<std::string>& agentic_value, const Settings& settings,
                                        const std::optional<std::string>& reasoning_effort,
                                        std::optional<std::int64_t> copilot_timeout) {
  if (!agentic_value) {
    throw RunnerBuildError(
        "build_runner() called without --agentic value; the deterministic path should not reach this function.");
  }
  if (is_subprocess_marker(*agentic_value)) {
    return std::make_unique<CopilotRunner>(std::nullopt, std::nullopt, std::nullopt, copilot_timeout);
  }

  const std::string effort =
      reasoning_effort && !reasoning_effort->empty() ? *reasoning_effort : settings.ghmodels_reasoning_effort;

  if (settings.llm_provider == "azure") {
    AzureOpenAIOptions options;
    options.deployment = azure_deployment(*agentic_value, settings);
    options.endpoint = settings.azure_openai_endpoint;
    options.api_version = settings.azure_openai_api_version;
    options.reasoning_effort = effort;
    options.max_completion_tokens = settings.ghmodels_max_completion_tokens;
    options.timeout = settings.ghmodels_timeout_seconds;
    return std::make_unique<AzureOpenAIRunner>(std::move(options));
  }

  std::string model;
  try {
    model = resolve_model(Value(*agentic_value), settings);
  } catch (const ModelResolutionError& e) {
    std::throw_with_nested(RunnerBuildError(e.what()));
  }
  GitHubModelsOptions options;
  options.model = std::move(model);
  options.endpoint = settings.ghmodels_endpoint;
  options.reasoning_effort = effort;
  options.max_completion_tokens = settings.ghmodels_max_completion_tokens;
  options.timeout = settings.ghmodels_timeout_seconds;
  return std::make_unique<GitHubModelsRunner>(std::move(options));
}

}  // namespace kesto::llm
