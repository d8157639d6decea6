#pragma once

// The closed table of environment variables that may be read or changed while the server runs,
// each with its category, and the checks of a candidate value. A key the table does not list
// is unknown: nothing is editable by default.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto::runtime_config {

enum class ConfigCategory { EDITABLE_NOW, EDITABLE_WITH_RESTART, READONLY, HIDDEN };

// The category's name wherever a category is shown: "editable_now", "editable_with_restart",
// "readonly", "hidden".
const char* category_value(ConfigCategory category);

// All members in order.
const std::vector<ConfigCategory>& all_categories();

class UnknownConfigKeyError : public KeyError {
 public:
  explicit UnknownConfigKeyError(const std::string& message) : KeyError(message) {}
  const char* kind() const noexcept override { return "UnknownConfigKeyError"; }
};

class InvalidConfigValueError : public ValueError {
 public:
  explicit InvalidConfigValueError(const std::string& message) : ValueError(message) {}
  const char* kind() const noexcept override { return "InvalidConfigValueError"; }
};

// The 46 keys with their categories, in table order (the listing order).
const std::vector<std::pair<std::string, ConfigCategory>>& CATEGORY();

// Whether the table lists the key (exact, case-sensitive).
bool is_known(std::string_view key);

// The key's category; UnknownConfigKeyError for a key the table does not list.
ConfigCategory classify(std::string_view key);

// Every key grouped by category: all four categories in member order, each list sorted by
// character codes. A new value at each call.
std::vector<std::pair<ConfigCategory, std::vector<std::string>>> all_keys_by_category();

// Returns normally when `value` may be set for `key`; raises UnknownConfigKeyError or
// InvalidConfigValueError (the settings failure kept as nested cause) otherwise. Changes
// nothing. A text holding a line break or NUL is refused for every key, so that a value can
// never become more than one line of an env file. Thread safe, but reads the process
// environment and ./.env at each call.
void validate_value(std::string_view key, const Value& value);

}  // namespace kesto::runtime_config
