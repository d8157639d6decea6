#pragma once

// The runner over the GitHub Models chat-completions endpoint: one HTTPS POST per call, with
// the caller's exact model id, reasoning effort and completion-token cap, which keep token costs
// predictable. The token is looked up again at every call.
//
// Also the pieces that the Azure OpenAI runner shares: the effort vocabulary, the excerpt of an
// error body, the prompt split into system and user message, and the chat-completions call
// itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kesto/core/http_client.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::agents {

// The reasoning efforts the hosted runners send; any other value becomes "medium".
inline constexpr std::array<std::string_view, 4> VALID_EFFORTS{"minimal", "low", "medium", "high"};

// `effort` when it is exactly one of VALID_EFFORTS, else "medium".
std::string valid_effort(const std::optional<std::string>& effort);

// The excerpt of an error reply's body for a message: decoded as UTF-8 (invalid sequences as
// U+FFFD), cut to its first `limit` characters, then trimmed; "<empty body>" when nothing is
// left, "<no body>" when there is no body to read. Never throws.
std::string safe_read_body(const std::optional<std::string>& body, std::size_t limit = 500);

// The prompt cut at its first "\n---\n": the part before it and the part after it, both
// trimmed. Without the separator, no system part and the whole prompt, untouched, as user part.
std::pair<std::string, std::string> split_prompt(const std::string& prompt);

// {"model", "messages" (the system message only when non-empty, then always the user
// message), "max_completion_tokens", "reasoning_effort"}, in this order.
Value chat_body(const std::string& model, const std::string& prompt, std::int64_t max_completion_tokens,
                const std::string& reasoning_effort);

// One chat-completions exchange as both hosted runners make it.
struct ChatCall {
  // "GitHub Models" or "Azure OpenAI": the service named in every message.
  std::string service;
  std::string url;
  http::Headers headers;
  Value body;
  std::int64_t timeout_seconds = 180;
  std::int64_t max_completion_tokens = 6000;
  // The INFO line logged after each successful exchange, with placeholders for the model,
  // elapsed seconds, status, finish reason and the three token counts.
  std::string log_format;
  std::string log_model;
};

// Sends the call and returns the first choice's content (untrimmed; "" when it is not text),
// logging the call line and the truncation and near-empty warnings on `log`. Every failure
// throws CopilotRunnerError with the underlying error nested: an error status ("<service> API
// returned HTTP <code>: <body excerpt>"), an unreachable endpoint, a time-out after the request
// was sent, a reply that is not JSON, a reply without choices, any other transport failure.
std::string chat_complete(const ChatCall& call, const Logger& log);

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

}  // namespace kesto::agents
