#pragma once

// A scripted runner: each call is answered by a function of the prompt (and the call's number),
// and every prompt is kept.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kesto/core/protocols.hpp"
#include "kesto/llm/model_output.hpp"

namespace kesto::testing {

class FakeRunner : public LlmRunner {
 public:
  using Script = std::function<std::string(const std::string& prompt, int call)>;
  explicit FakeRunner(Script script) : script_(std::move(script)) {}

  bool is_available() const override { return true; }
  std::string describe() const override { return "FakeRunner()"; }
  std::string run(const std::string& prompt) const override {
    int call;
    {
      std::lock_guard lock(mutex_);
      prompts_.push_back(prompt);
      call = static_cast<int>(prompts_.size());
    }
    return script_(prompt, call);
  }
  std::optional<Value> run_json(const std::string& prompt) const override { return llm::extract_json(run(prompt)); }

  std::vector<std::string> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> prompts_;
};

}  // namespace kesto::testing
