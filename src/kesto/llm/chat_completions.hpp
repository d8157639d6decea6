#pragma once

// One chat-completions exchange as the hosted runners (GitHub Models, Azure OpenAI) make it:
// the effort vocabulary, the excerpt of an error body, the prompt split into system and user
// message, the request body and the call itself.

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

namespace kesto::llm {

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

}  // namespace kesto::llm
