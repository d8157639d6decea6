#pragma once

// Model names: the reserved value of the command-line runner, the family aliases whose model
// lives in a settings field, the curated short names of GitHub Models ids, the GitHub Models
// token in the environment, and the live GitHub Models catalog.
//
// All functions are stateless and may be called from any thread; only fetch_catalog_models
// touches the network, and only resolve_token_from_env reads the environment.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/config.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto::llm {

// The model value that selects the coding-assistant command-line runner.
inline constexpr const char* COPILOT_SUBPROCESS_MARKER = "copilot";

// The curated short names and their full ids, in table order.
const std::vector<std::pair<std::string, std::string>>& MODEL_SHORTNAMES();

// Each family alias with the settings field holding its model value: gpt, claude, sonnet, opus.
const std::vector<std::pair<std::string, std::string>>& FAMILY_TO_SETTING();

// The four aliases in the order of FAMILY_TO_SETTING.
const std::vector<std::string>& FAMILY_ALIASES();

// The default address of the GitHub Models catalog.
inline constexpr const char* DEFAULT_CATALOG_ENDPOINT = "https://models.github.ai/catalog/models";

// A model value that does not resolve; what() can be shown to the user as it is.
KESTO_ERROR_KIND(ModelResolutionError, ValueError);

// Exactly "copilot" (no trimming, no case folding).
bool is_subprocess_marker(std::string_view value);

// Exactly one of the four family aliases.
bool is_family_alias(std::string_view value);

// The short names in ascending code-point order.
std::vector<std::string> list_shortnames();

// The full publisher/model id of a model value: trimmed; a family alias replaced once by its
// settings field's trimmed value; a short name by its full id; a value holding "/" returned as
// it is. Throws ModelResolutionError (for no value, an empty value, the reserved "copilot", a
// family field that is missing or empty, or an unknown name, listing the short names).
std::string resolve_model(const std::optional<std::string>& name, const Settings& settings);
// The same for a value of any JSON kind: anything but text is refused as not a string.
std::string resolve_model(const Value& name, const Settings& settings);

// The model ids of the live catalog, in catalog order; an empty list (with a warning on
// "kesto.models_catalog") when the catalog answers an error status, cannot be reached, times
// out or answers something that is not JSON. The token is sent as a bearer token. Throws
// ValueError for an endpoint that is not an http or https URL.
std::vector<std::string> fetch_catalog_models(const std::string& token,
                                              const std::string& endpoint = DEFAULT_CATALOG_ENDPOINT, int timeout = 10);

// The ids of a parsed catalog reply: the items of a top-level array, or of the first of the
// members "models", "data", "items" of an object that is present; of each object item, the
// first of "id", "name", "model_id", "modelId" that is a text holding "/".
std::vector<std::string> extract_model_ids(const Value& data);

// The first set and non-empty value of KESTO_GHMODELS_TOKEN, GH_TOKEN, GITHUB_TOKEN, untrimmed,
// read afresh at each call; no value when none qualifies.
std::optional<std::string> resolve_token_from_env();

}  // namespace kesto::llm
