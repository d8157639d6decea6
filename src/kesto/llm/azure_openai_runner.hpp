#pragma once

// The runner over a chat-completions deployment of Azure OpenAI: one HTTPS POST per call to
// {endpoint}/openai/deployments/{deployment}/chat/completions?api-version={api_version} with
// the key in the "api-key" header, the same body and the same reply rules as the GitHub Models
// runner. The key is looked up again at every call unless one was given.

#include <cstdint>
#include <optional>
#include <string>

#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::llm {

struct AzureOpenAIOptions {
  std::string deployment;
  std::string endpoint;
  std::string api_version = "2025-04-01-preview";
  std::optional<std::string> reasoning_effort = std::string("medium");
  std::int64_t max_completion_tokens = 6000;
  std::int64_t timeout = 180;
  // An explicit key; no value or empty: KESTO_AZURE_OPENAI_KEY, else AZURE_OPENAI_API_KEY.
  std::optional<std::string> key;
};

// Whether a deployment name can stand in the request path as it is: non-empty, only letters,
// digits, ".", "_" and "-", and not made of dots alone.
bool is_valid_deployment_name(const std::string& deployment);

class AzureOpenAIRunner : public LlmRunner {
 public:
  // Keeps the deployment unchanged, the endpoint without trailing "/", an effort outside
  // VALID_EFFORTS as "medium". Sends nothing and never fails.
  explicit AzureOpenAIRunner(AzureOpenAIOptions options);

  // Endpoint, deployment and key all non-empty.
  bool is_available() const override;
  // AzureOpenAIRunner(deployment='…', endpoint='…', api_version='…', reasoning_effort='…',
  // max_completion_tokens=N, timeout=Ns, key_present=True|False). Never the key.
  std::string describe() const override;
  // Throws CopilotRunnerError, before anything is sent, for a missing key, endpoint or
  // deployment and for a deployment name that is_valid_deployment_name refuses; then for every
  // failure of the exchange, as the GitHub Models runner does.
  std::string run(const std::string& prompt) const override;
  std::optional<Value> run_json(const std::string& prompt) const override;

  const std::string& deployment() const { return deployment_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& api_version() const { return api_version_; }
  const std::string& reasoning_effort() const { return reasoning_effort_; }
  std::int64_t max_completion_tokens() const { return max_completion_tokens_; }
  std::int64_t timeout() const { return timeout_; }

 private:
  std::optional<std::string> resolved_key() const;

  std::string deployment_;
  std::string endpoint_;
  std::string api_version_;
  std::string reasoning_effort_;
  std::int64_t max_completion_tokens_;
  std::int64_t timeout_;
  std::optional<std::string> key_;
};

}  // namespace kesto::llm
