#include "kesto/llm/models_catalog.hpp"

#include <algorithm>
#include <exception>

#include "kesto/core/env.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/core/value.hpp"

namespace kesto::llm {

namespace {

Logger logger() {
  return get_logger("kesto.models_catalog");
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& MODEL_SHORTNAMES() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"gpt-5", "openai/gpt-5"},
      {"gpt-5-mini", "openai/gpt-5-mini"},
      {"gpt-5-nano", "openai/gpt-5-nano"},
      {"gpt-4.1", "openai/gpt-4.1"},
      {"gpt-4.1-mini", "openai/gpt-4.1-mini"},
      {"claude-sonnet-4-6", "anthropic/claude-sonnet-4-6"},
      {"claude-opus-4-6", "anthropic/claude-opus-4-6"},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& FAMILY_TO_SETTING() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"gpt", "family_gpt"},
      {"claude", "family_claude"},
      {"sonnet", "family_sonnet"},
      {"opus", "family_opus"},
  };
  return table;
}

const std::vector<std::string>& FAMILY_ALIASES() {
  static const std::vector<std::string> aliases{"gpt", "claude", "sonnet", "opus"};
  return aliases;
}

bool is_subprocess_marker(std::string_view value) {
  return value == COPILOT_SUBPROCESS_MARKER;
}

bool is_family_alias(std::string_view value) {
  return std::any_of(FAMILY_TO_SETTING().begin(), FAMILY_TO_SETTING().end(),
                     [&](const auto& row) { return row.first == value; });
}

std::vector<std::string> list_shortnames() {
  std::vector<std::string> names;
  for (const auto& [name, id] : MODEL_SHORTNAMES()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string resolve_model(const Value& raw, const Settings& settings) {
  if (!raw.is_string() || text::strip(raw.get_ref<const std::string&>()).empty()) {
    throw ModelResolutionError("Empty or non-string model name.");
  }
  std::string name = text::strip(raw.get_ref<const std::string&>());
  if (name == COPILOT_SUBPROCESS_MARKER) {
    throw ModelResolutionError(
        "The 'copilot' sentinel is for the subprocess runtime, not GH Models. Callers must dispatch on this value "
        "before calling resolve_model().");
  }
  for (const auto& [alias, field] : FAMILY_TO_SETTING()) {
    if (alias != name) continue;
    Value value;
    try {
      value = settings.get(field);
    } catch (const KeyError&) {
      std::throw_with_nested(ModelResolutionError("Settings is missing field " + quote(field) +
                                                  " required for family alias " + quote(alias) + "."));
    }
    if (!value.is_string() || text::strip(value.get_ref<const std::string&>()).empty()) {
      throw ModelResolutionError("Family alias " + quote(alias) + " resolves to empty value via settings." + field +
                                 ".");
    }
    name = text::strip(value.get_ref<const std::string&>());
    break;
  }
  for (const auto& [short_name, full_id] : MODEL_SHORTNAMES()) {
    if (short_name == name) return full_id;
  }
  if (name.find('/') != std::string::npos) return name;
  throw ModelResolutionError("Unknown model " + quote(name) +
                             ". Available short-names: " + text::join(list_shortnames(), ", ") +
                             ". Or pass a full id like 'openai/gpt-5' / 'anthropic/claude-opus-4-6'. Or use 'copilot' "
                             "for the subprocess Copilot CLI.");
}

std::string resolve_model(const std::optional<std::string>& name, const Settings& settings) {
  return resolve_model(name ? Value(*name) : Value(), settings);
}

std::vector<std::string> extract_model_ids(const Value& data) {
  std::vector<std::string> ids;
  const Value* items = nullptr;
  if (data.is_array()) {
    items = &data;
  } else if (data.is_object()) {
    for (const char* key : {"models", "data", "items"}) {
      auto it = data.find(key);
      if (it != data.end() && is_truthy(*it)) {
        items = &*it;
        break;
      }
    }
  }
  // Only an array holds items; a non-empty text, number or map under the key holds none.
  if (items == nullptr || !items->is_array()) return ids;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    for (const char* key : {"id", "name", "model_id", "modelId"}) {
      auto it = item.find(key);
      if (it != item.end() && it->is_string() && it->get_ref<const std::string&>().find('/') != std::string::npos) {
        ids.push_back(it->get<std::string>());
        break;
      }
    }
  }
  return ids;
}

std::vector<std::string> fetch_catalog_models(const std::string& token, const std::string& endpoint, int timeout) {
  http::Request request;
  request.method = "GET";
  request.url = endpoint;
  request.headers = {
      {"Authorization", "Bearer " + token}, {"Accept", "application/json"}, {"User-Agent", "kesto-admin/1.0"}};
  request.timeout = std::chrono::seconds(timeout);
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::ReadTimeoutError&) {
    logger().warning("Catalog API timed out after %ss", timeout);
    return {};
  } catch (const http::HttpError& e) {
    logger().warning("Catalog API unreachable: %s", e.what());
    return {};
  }
  if (!response.ok()) {
    logger().warning("Catalog API returned HTTP %s: %s", response.status, response.reason);
    return {};
  }
  Value data;
  try {
    data = json::parse(response.body);
  } catch (const std::exception& e) {
    logger().warning("Catalog API returned non-JSON: %s", e.what());
    return {};
  }
  return extract_model_ids(data);
}

std::optional<std::string> resolve_token_from_env() {
  for (const char* name : {"KESTO_GHMODELS_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}) {
    if (auto value = env_nonempty(name)) return value;
  }
  return std::nullopt;
}

}  // namespace kesto::llm
