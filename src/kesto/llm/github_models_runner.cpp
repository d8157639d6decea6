#include "kesto/llm/github_models_runner.hpp"

#include "kesto/core/printed.hpp"
#include "kesto/llm/chat_completions.hpp"
#include "kesto/llm/model_output.hpp"
#include "kesto/llm/models_catalog.hpp"

namespace kesto::llm {

namespace {

Logger logger() {
  return get_logger("kesto.ingestion.agents.gh_models.runner");
}

}  // namespace

GitHubModelsRunner::GitHubModelsRunner(GitHubModelsOptions options)
    : model_(std::move(options.model)),
      endpoint_(std::move(options.endpoint)),
      reasoning_effort_(valid_effort(options.reasoning_effort)),
      max_completion_tokens_(options.max_completion_tokens),
      timeout_(options.timeout),
      token_(std::move(options.token)) {}

std::optional<std::string> GitHubModelsRunner::resolved_token() const {
  if (token_ && !token_->empty()) return token_;
  return resolve_token_from_env();
}

bool GitHubModelsRunner::is_available() const {
  return !endpoint_.empty() && resolved_token().has_value();
}

std::string GitHubModelsRunner::describe() const {
  return "GitHubModelsRunner(model=" + quote(model_) + ", endpoint=" + quote(endpoint_) +
         ", reasoning_effort=" + quote(reasoning_effort_) +
         ", max_completion_tokens=" + std::to_string(max_completion_tokens_) + ", timeout=" + std::to_string(timeout_) +
         "s, token_present=" + (resolved_token() ? "True" : "False") + ")";
}

std::string GitHubModelsRunner::run(const std::string& prompt) const {
  auto token = resolved_token();
  if (!token) {
    throw CopilotRunnerError(
        "GitHub Models token not found. Set KESTO_GHMODELS_TOKEN, GH_TOKEN, or GITHUB_TOKEN in your shell environment "
        "(scope `models:read` required).");
  }
  ChatCall call;
  call.service = "GitHub Models";
  call.url = endpoint_;
  call.headers = {{"Authorization", "Bearer " + *token},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"User-Agent", "kesto-gh-models/1.0"}};
  call.body = chat_body(model_, prompt, max_completion_tokens_, reasoning_effort_);
  call.timeout_seconds = timeout_;
  call.max_completion_tokens = max_completion_tokens_;
  call.log_format =
      "GH Models call: model=%s elapsed=%.2fs status=%s finish=%s tokens(prompt=%s, completion=%s, reasoning=%s)";
  call.log_model = model_;
  return chat_complete(call, logger());
}

std::optional<Value> GitHubModelsRunner::run_json(const std::string& prompt) const {
  return extract_json(run(prompt));
}

}  // namespace kesto::llm
