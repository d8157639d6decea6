#pragma once

// What every language-model runner shares about a model's output: the runners' one error kind
// and the reading of a JSON value out of a model's free-form answer. The runner interface
// itself, LlmRunner, lives with the other interfaces in kesto/core/protocols.hpp.

#include <optional>
#include <string_view>

#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto::llm {

// The failure of one model call, whatever the runner: one sentence naming the failure. The
// underlying error, when there is one, travels as its nested cause (std::throw_with_nested).
KESTO_ERROR_KIND(CopilotRunnerError, RuntimeError);

// The JSON value in a model's answer, or no value. The text is trimmed; the empty text gives
// nothing. Tried in order, the first parse that succeeds winning: the whole text (any value
// but null); the inside of the first fenced block "```" or "```json" (any letter case) whose
// fence lines close it; the span from the first "{" to the last "}"; the span from the first
// "[" to the last "]". Never throws. Pure; any thread.
std::optional<Value> extract_json(std::string_view text);

}  // namespace kesto::llm
