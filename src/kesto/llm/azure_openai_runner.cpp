#include "kesto/llm/azure_openai_runner.hpp"

#include <cctype>

#include "kesto/core/env.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/llm/chat_completions.hpp"
#include "kesto/llm/model_output.hpp"

namespace kesto::llm {

namespace {

Logger logger() {
  return get_logger("kesto.ingestion.agents.azure_openai.runner");
}

}  // namespace

bool is_valid_deployment_name(const std::string& deployment) {
  if (deployment.empty()) return false;
  bool only_dots = true;
  for (unsigned char c : deployment) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    if (c != '.') only_dots = false;
  }
  return !only_dots;
}

AzureOpenAIRunner::AzureOpenAIRunner(AzureOpenAIOptions options)
    : deployment_(std::move(options.deployment)),
      endpoint_(std::move(options.endpoint)),
      api_version_(std::move(options.api_version)),
      reasoning_effort_(valid_effort(options.reasoning_effort)),
      max_completion_tokens_(options.max_completion_tokens),
      timeout_(options.timeout),
      key_(std::move(options.key)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

std::optional<std::string> AzureOpenAIRunner::resolved_key() const {
  if (key_ && !key_->empty()) return key_;
  for (const char* name : {"KESTO_AZURE_OPENAI_KEY", "AZURE_OPENAI_API_KEY"}) {
    if (auto value = env_nonempty(name)) return value;
  }
  return std::nullopt;
}

bool AzureOpenAIRunner::is_available() const {
  return !endpoint_.empty() && !deployment_.empty() && resolved_key().has_value();
}

std::string AzureOpenAIRunner::describe() const {
  return "AzureOpenAIRunner(deployment=" + quote(deployment_) + ", endpoint=" + quote(endpoint_) +
         ", api_version=" + quote(api_version_) + ", reasoning_effort=" + quote(reasoning_effort_) +
         ", max_completion_tokens=" + std::to_string(max_completion_tokens_) + ", timeout=" + std::to_string(timeout_) +
         "s, key_present=" + (resolved_key() ? "True" : "False") + ")";
}

std::string AzureOpenAIRunner::run(const std::string& prompt) const {
  auto key = resolved_key();
  if (!key) {
    throw CopilotRunnerError(
        "Azure OpenAI key not found. Set KESTO_AZURE_OPENAI_KEY or AZURE_OPENAI_API_KEY in your shell environment.");
  }
  if (endpoint_.empty()) {
    throw CopilotRunnerError("Azure OpenAI endpoint not configured. Set KESTO_AZURE_OPENAI_ENDPOINT.");
  }
  if (deployment_.empty()) throw CopilotRunnerError("Azure OpenAI deployment name is empty.");
  // The deployment comes from a model value that callers (and the server's tools) pass on; it
  // must not be able to change the request path that carries the key.
  if (!is_valid_deployment_name(deployment_)) {
    throw CopilotRunnerError("Azure OpenAI deployment name " + quote(deployment_) +
                             " is not valid: use only letters, digits, '.', '_' and '-'.");
  }
  ChatCall call;
  call.service = "Azure OpenAI";
  call.url = endpoint_ + "/openai/deployments/" + deployment_ +
             "/chat/completions?api-version=" + http::percent_encode(api_version_);
  call.headers = {{"api-key", *key},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"User-Agent", "kesto-azure-openai/1.0"}};
  call.body = chat_body(deployment_, prompt, max_completion_tokens_, reasoning_effort_);
  call.timeout_seconds = timeout_;
  call.max_completion_tokens = max_completion_tokens_;
  call.log_format =
      "Azure OpenAI call: deployment=%s elapsed=%.2fs status=%s finish=%s tokens(prompt=%s, completion=%s, "
      "reasoning=%s)";
  call.log_model = deployment_;
  return chat_complete(call, logger());
}

std::optional<Value> AzureOpenAIRunner::run_json(const std::string& prompt) const {
  return extract_json(run(prompt));
}

}  // namespace kesto::llm
