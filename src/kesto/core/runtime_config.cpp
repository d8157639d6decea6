#include "kesto/core/runtime_config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kesto/core/config.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::runtime_config {

const char* category_value(ConfigCategory category) {
  switch (category) {
    case ConfigCategory::EDITABLE_NOW:
      return "editable_now";
    case ConfigCategory::EDITABLE_WITH_RESTART:
      return "editable_with_restart";
    case ConfigCategory::READONLY:
      return "readonly";
    case ConfigCategory::HIDDEN:
      return "hidden";
  }
  return "hidden";
}

const std::vector<ConfigCategory>& all_categories() {
  static const std::vector<ConfigCategory> v{ConfigCategory::EDITABLE_NOW, ConfigCategory::EDITABLE_WITH_RESTART,
                                             ConfigCategory::READONLY, ConfigCategory::HIDDEN};
  return v;
}

const std::vector<std::pair<std::string, ConfigCategory>>& CATEGORY() {
  using C = ConfigCategory;
  static const std::vector<std::pair<std::string, ConfigCategory>> table{
      {"KESTO_GHMODELS_MODEL", C::EDITABLE_NOW},
      {"KESTO_GHMODELS_REASONING_EFFORT", C::EDITABLE_NOW},
      {"KESTO_GHMODELS_MAX_COMPLETION_TOKENS", C::EDITABLE_NOW},
      {"KESTO_GHMODELS_TIMEOUT_SECONDS", C::EDITABLE_NOW},
      {"KESTO_FAMILY_GPT", C::EDITABLE_NOW},
      {"KESTO_FAMILY_CLAUDE", C::EDITABLE_NOW},
      {"KESTO_FAMILY_SONNET", C::EDITABLE_NOW},
      {"KESTO_FAMILY_OPUS", C::EDITABLE_NOW},
      {"KESTO_TOP_K", C::EDITABLE_NOW},
      {"KESTO_COPILOT_TIMEOUT", C::EDITABLE_NOW},
      {"KESTO_AUDIT_FILE_BUDGET", C::EDITABLE_NOW},
      {"KESTO_WRAP_UNTRUSTED", C::EDITABLE_NOW},
      {"KESTO_CHUNK_SIZE", C::EDITABLE_WITH_RESTART},
      {"KESTO_CHUNK_OVERLAP", C::EDITABLE_WITH_RESTART},
      {"KESTO_STORE", C::EDITABLE_WITH_RESTART},
      {"KESTO_PIPELINE", C::EDITABLE_WITH_RESTART},
      {"KESTO_EMBED_MODEL", C::EDITABLE_WITH_RESTART},
      {"KESTO_RERANK_ENABLED", C::EDITABLE_WITH_RESTART},
      {"KESTO_RERANK_MODEL", C::EDITABLE_WITH_RESTART},
      {"KESTO_RERANK_FETCH_K", C::EDITABLE_WITH_RESTART},
      {"KESTO_PROJECT", C::READONLY},
      {"KESTO_ENVIRONMENT", C::READONLY},
      {"KESTO_AUTH_MODE", C::READONLY},
      {"KESTO_ALLOW_ANONYMOUS", C::READONLY},
      {"KESTO_WRITE_BACK", C::READONLY},
      {"KESTO_OIDC_ISSUER", C::READONLY},
      {"KESTO_OIDC_AUDIENCE", C::READONLY},
      {"KESTO_OIDC_JWKS_URL", C::READONLY},
      {"KESTO_OIDC_ROLE_CLAIM", C::READONLY},
      {"KESTO_OIDC_ADMIN_ROLE", C::READONLY},
      {"KESTO_PERSIST_DIR", C::READONLY},
      {"KESTO_CODE_ROOT", C::READONLY},
      {"KESTO_SPECS_COLLECTION", C::READONLY},
      {"KESTO_BUGS_COLLECTION", C::READONLY},
      {"KESTO_SPECS_SOURCE_DIR", C::READONLY},
      {"KESTO_BUGS_SOURCE_DIR", C::READONLY},
      {"KESTO_GHMODELS_ENDPOINT", C::READONLY},
      {"KESTO_GHMODELS_CATALOG_ENDPOINT", C::READONLY},
      {"KESTO_COPILOT_BIN", C::READONLY},
      {"KESTO_COPILOT_ARGS", C::READONLY},
      {"KESTO_COPILOT_STDIN", C::READONLY},
      {"KESTO_GHMODELS_TOKEN", C::HIDDEN},
      {"GH_TOKEN", C::HIDDEN},
      {"GITHUB_TOKEN", C::HIDDEN},
      {"KESTO_API_KEYS", C::HIDDEN},
      {"KESTO_ADMIN_API_KEYS", C::HIDDEN},
  };
  return table;
}

namespace {

const ConfigCategory* lookup(std::string_view key) {
  for (const auto& [k, c] : CATEGORY()) {
    if (k == key) return &c;
  }
  return nullptr;
}

std::optional<std::string> env_var_to_field_name(std::string_view key) {
  if (key.rfind("KESTO_", 0) != 0 || key.size() == 6) return std::nullopt;
  return text::ascii_lower(key.substr(6));
}

std::int64_t parse_int_or_throw(std::string_view key, const std::string& value) {
  std::string s = text::strip(value);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = i < s.size() &&
                std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  errno = 0;
  long long n = digits ? std::strtoll(s.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE) {
    try {
      throw ValueError("not a whole number: " + quote(value));
    } catch (...) {
      std::throw_with_nested(InvalidConfigValueError(std::string(key) + " must be an integer."));
    }
  }
  return n;
}

void validate_positive_int(std::string_view key, const std::string& value) {
  std::int64_t n = parse_int_or_throw(key, value);
  if (n <= 0) {
    throw InvalidConfigValueError(std::string(key) + " must be > 0 (got " + std::to_string(n) + ").");
  }
}

void validate_int_at_least(std::string_view key, const std::string& value, std::int64_t minimum) {
  std::int64_t n = parse_int_or_throw(key, value);
  if (n < minimum) {
    throw InvalidConfigValueError(std::string(key) + " must be at least " + std::to_string(minimum) + " (got " +
                                  std::to_string(n) + ").");
  }
}

}  // namespace

bool is_known(std::string_view key) {
  return lookup(key) != nullptr;
}

ConfigCategory classify(std::string_view key) {
  if (const auto* c = lookup(key)) return *c;
  throw UnknownConfigKeyError("Unknown config key " + quote(key) +
                              ". Run list_runtime_config() to see the known keys.");
}

std::vector<std::pair<ConfigCategory, std::vector<std::string>>> all_keys_by_category() {
  std::vector<std::pair<ConfigCategory, std::vector<std::string>>> out;
  for (auto c : all_categories()) out.emplace_back(c, std::vector<std::string>{});
  for (const auto& [key, category] : CATEGORY()) {
    out[static_cast<std::size_t>(category)].second.push_back(key);
  }
  for (auto& [category, keys] : out) std::sort(keys.begin(), keys.end());
  return out;
}

void validate_value(std::string_view key, const Value& value) {
  const ConfigCategory* category = lookup(key);
  if (!category) throw UnknownConfigKeyError("Unknown key " + quote(key) + ".");
  if (*category == ConfigCategory::HIDDEN) {
    throw InvalidConfigValueError("Token keys (" + std::string(key) +
                                  ") cannot be set via MCP. Export them in your shell environment instead.");
  }
  if (*category == ConfigCategory::READONLY) {
    throw InvalidConfigValueError("Key " + quote(key) + " is read-only via MCP.");
  }
  if (!value.is_string()) throw InvalidConfigValueError("Value must be a string.");
  const std::string& text_value = value.get_ref<const std::string&>();
  if (text::has_line_break(text_value) || text_value.find('\0') != std::string::npos) {
    throw InvalidConfigValueError("Value for " + std::string(key) + " must not contain line breaks or NUL characters.");
  }

  auto field = env_var_to_field_name(key);
  if (field && Settings::has_field(*field)) {
    try {
      Settings::build(SettingsSources{{{*field, value}}, std::nullopt});
    } catch (const std::exception& e) {
      std::throw_with_nested(InvalidConfigValueError("Invalid value for " + std::string(key) + ": " + e.what()));
    }
    return;
  }
  if (key == "KESTO_COPILOT_TIMEOUT") {
    validate_positive_int(key, text_value);
  } else if (key == "KESTO_AUDIT_FILE_BUDGET") {
    validate_int_at_least(key, text_value, 500);
  }
}

}  // namespace kesto::runtime_config
