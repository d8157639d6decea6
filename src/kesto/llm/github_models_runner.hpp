#pragma once

// The runner over the GitHub Models chat-completions endpoint: one HTTPS POST per call, with
// the caller's exact model id, reasoning effort and completion-token cap, which keep token costs
// predictable. The token is looked up again at every call.

#include <cstdint>
#include <optional>
#include <string>

#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::llm {

struct GitHubModelsOptions {
  std::string model;
  std::string endpoint;
  std::optional<std::string> reasoning_effort = std::string("medium");
  std::int64_t max_completion_tokens = 6000;
  std::int64_t timeout = 180;
  // An explicit token; no value or empty: the environment chain at each call.
  std::optional<std::string> token;
};

class GitHubModelsRunner : public LlmRunner {
 public:
  // Stores the options; an effort outside VALID_EFFORTS becomes "medium". Reads nothing and
  // sends nothing.
  explicit GitHubModelsRunner(GitHubModelsOptions options);

  // A non-empty endpoint and a token from the option or the environment.
  bool is_available() const override;
  // GitHubModelsRunner(model='…', endpoint='…', reasoning_effort='…', max_completion_tokens=N,
  // timeout=Ns, token_present=True|False). The token itself is never shown.
  std::string describe() const override;
  // One POST; the first choice's content. Throws CopilotRunnerError for a missing token (before
  // anything is sent) and for every failure of chat_complete.
  std::string run(const std::string& prompt) const override;
  std::optional<Value> run_json(const std::string& prompt) const override;

  const std::string& model() const { return model_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& reasoning_effort() const { return reasoning_effort_; }
  std::int64_t max_completion_tokens() const { return max_completion_tokens_; }
  std::int64_t timeout() const { return timeout_; }

 private:
  std::optional<std::string> resolved_token() const;

  std::string model_;
  std::string endpoint_;
  std::string reasoning_effort_;
  std::int64_t max_completion_tokens_;
  std::int64_t timeout_;
  std::optional<std::string> token_;
};

}  // namespace kesto::llm
