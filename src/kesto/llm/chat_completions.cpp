#include "kesto/llm/chat_completions.hpp"

#include <exception>

#include "kesto/core/clock.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/text.hpp"
#include "kesto/llm/model_output.hpp"

namespace kesto::llm {

namespace {

constexpr std::string_view kSeparator = "\n---\n";

const Value& member_or_empty_object(const Value& parent, const char* key) {
  static const Value empty = Value::object();
  if (!parent.is_object()) return empty;
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return empty;
  return *it;
}

Value member_or(const Value& parent, const char* key, Value fallback) {
  auto it = parent.find(key);
  return it == parent.end() ? fallback : *it;
}

[[noreturn]] void fail_with_cause(const std::string& message, const std::string& cause) {
  try {
    throw http::HttpError(cause);
  } catch (...) {
    std::throw_with_nested(CopilotRunnerError(message));
  }
}

}  // namespace

std::string valid_effort(const std::optional<std::string>& effort) {
  if (effort) {
    for (auto e : VALID_EFFORTS) {
      if (*effort == e) return std::string(e);
    }
  }
  return "medium";
}

std::string safe_read_body(const std::optional<std::string>& body, std::size_t limit) {
  try {
    if (!body) return "<no body>";
    std::u32string chars = text::decode(*body);
    if (chars.size() > limit) chars.resize(limit);
    std::string excerpt = text::strip(text::encode(chars));
    return excerpt.empty() ? "<empty body>" : excerpt;
  } catch (...) {
    return "<no body>";
  }
}

std::pair<std::string, std::string> split_prompt(const std::string& prompt) {
  auto at = prompt.find(kSeparator);
  if (at == std::string::npos) return {"", prompt};
  return {text::strip(std::string_view(prompt).substr(0, at)),
          text::strip(std::string_view(prompt).substr(at + kSeparator.size()))};
}

Value chat_body(const std::string& model, const std::string& prompt, std::int64_t max_completion_tokens,
                const std::string& reasoning_effort) {
  auto [system, user] = split_prompt(prompt);
  Value messages = Value::array();
  if (!system.empty()) messages.push_back(Value{{"role", "system"}, {"content", system}});
  messages.push_back(Value{{"role", "user"}, {"content", user}});
  Value body = Value::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["max_completion_tokens"] = max_completion_tokens;
  body["reasoning_effort"] = reasoning_effort;
  return body;
}

std::string chat_complete(const ChatCall& call, const Logger& log) {
  http::Request request;
  request.method = "POST";
  request.url = call.url;
  request.headers = call.headers;
  request.body = json::dump(call.body);  // one line, ", " and ": ", ASCII only
  request.timeout = std::chrono::seconds(call.timeout_seconds);

  const double start = monotonic_seconds();
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::ReadTimeoutError&) {
    std::throw_with_nested(
        CopilotRunnerError(call.service + " request timed out after " + std::to_string(call.timeout_seconds) + "s"));
  } catch (const http::ConnectionError& e) {
    std::throw_with_nested(CopilotRunnerError(call.service + " endpoint unreachable: " + e.what()));
  } catch (const http::HttpError& e) {
    std::throw_with_nested(CopilotRunnerError(call.service + " request failed: " + e.what()));
  } catch (const ValueError& e) {
    std::throw_with_nested(CopilotRunnerError(call.service + " request failed: " + e.what()));
  }
  const double elapsed = monotonic_seconds() - start;

  if (!response.ok()) {
    fail_with_cause(call.service + " API returned HTTP " + std::to_string(response.status) + ": " +
                        safe_read_body(response.body, 500),
                    "HTTP Error " + std::to_string(response.status) + ": " + response.reason);
  }
  Value payload;
  try {
    payload = json::parse(response.body);
  } catch (const std::exception& e) {
    std::throw_with_nested(CopilotRunnerError(call.service + " returned non-JSON response: " + e.what()));
  }

  const std::string no_choices = call.service + " response had no choices.";
  if (!payload.is_object()) throw CopilotRunnerError(no_choices);
  auto choices_it = payload.find("choices");
  if (choices_it == payload.end() || !choices_it->is_array() || choices_it->empty()) {
    throw CopilotRunnerError(no_choices);
  }
  static const Value kEmptyObject = Value::object();
  const Value& first = (*choices_it)[0];
  const Value& choice = first.is_object() ? first : kEmptyObject;
  std::string content;
  const Value& message = member_or_empty_object(choice, "message");
  auto content_it = message.find("content");
  if (content_it != message.end() && content_it->is_string()) content = content_it->get<std::string>();
  Value finish = member_or(choice, "finish_reason", "unknown");
  const Value& usage = member_or_empty_object(payload, "usage");
  Value prompt_tokens = member_or(usage, "prompt_tokens", 0);
  Value completion_tokens = member_or(usage, "completion_tokens", 0);
  const Value& details = member_or_empty_object(usage, "completion_tokens_details");
  Value reasoning_tokens = member_or(details, "reasoning_tokens", 0);

  log.info(call.log_format, call.log_model, elapsed, response.status, finish, prompt_tokens, completion_tokens,
           reasoning_tokens);
  if (finish.is_string() && finish.get_ref<const std::string&>() == "length") {
    log.warning(
        "Response truncated by token cap. Increase max_completion_tokens (currently %s) or lower reasoning_effort.",
        call.max_completion_tokens);
  }
  if (text::length(text::strip(content)) < 100) {
    log.warning(
        "Near-empty response (%d chars). Likely cause: reasoning tokens (%s) consumed the budget. Bump "
        "max_completion_tokens or lower reasoning_effort.",
        text::length(content), reasoning_tokens);
  }
  return content;
}

}  // namespace kesto::llm
