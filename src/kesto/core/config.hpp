#pragma once

// The configuration record of one process: 59 typed fields in a fixed order, each with a
// default, filled (in falling precedence) from explicit values given at construction, the
// process environment (KESTO_ and the field name in capitals, matched without regard to case),
// the env files (a later file winning over an earlier one) and the defaults.
//
// A record is immutable once built; a changed configuration is a new record.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto {

// Closed choices of some fields.
inline const std::vector<std::string>& store_names() {
  static const std::vector<std::string> v{"lance"};
  return v;
}
inline const std::vector<std::string>& pipeline_names() {
  static const std::vector<std::string> v{"default", "llamaindex"};
  return v;
}
inline const std::vector<std::string>& auth_modes() {
  static const std::vector<std::string> v{"none", "api-key", "oidc"};
  return v;
}
inline const std::vector<std::string>& write_back_modes() {
  static const std::vector<std::string> v{"off", "staged", "direct"};
  return v;
}

// Raised when one or more fields are refused; the message names Settings and lists every
// refused field with its reason.
class SettingsValidationError : public ValueError {
 public:
  SettingsValidationError(const std::string& message, std::vector<std::pair<std::string, std::string>> errors)
      : ValueError(message), errors_(std::move(errors)) {}
  const char* kind() const noexcept override { return "ValidationError"; }
  // (field, reason) pairs in field order.
  const std::vector<std::pair<std::string, std::string>>& errors() const { return errors_; }

 private:
  std::vector<std::pair<std::string, std::string>> errors_;
};

struct SettingsSources;

struct Settings {
  std::string store = "lance";
  std::string pipeline = "default";
  std::string embed_model = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
  std::optional<std::string> code_embed_model = std::string("jinaai/jina-embeddings-v2-base-code");
  std::string persist_dir;  // default: paths::default_persist_dir() at construction
  std::string project = "demo-project";
  std::string environment = "dev";
  std::string specs_collection = "specs";
  std::string bugs_collection = "bug_memory";
  std::string devops_collection = "devops";
  std::string code_collection = "code";
  std::string specs_source_dir = "./assets/specs-source";
  std::string bugs_source_dir = "./assets/bugs-source";
  std::string devops_source_dir = "./assets/devops-source";
  std::string code_source_dir = "./assets/code-source";
  std::string code_summary_language = "English";
  bool graph_enabled = true;
  std::optional<std::string> graph_dir;
  std::string graph_agentic_model = "gpt-5-mini";
  std::int64_t chunk_size = 512;
  std::int64_t chunk_overlap = 64;
  std::int64_t embed_batch_size = 64;
  std::int64_t ingest_batch_chunks = 512;
  std::int64_t top_k = 3;
  std::int64_t query_cache_ttl = 60;
  bool rerank_enabled = true;
  std::string rerank_model = "jinaai/jina-reranker-v2-base-multilingual";
  std::int64_t rerank_fetch_k = 20;
  bool query_expansion_enabled = true;
  std::int64_t query_expansion_min_chunks = 5000;
  std::string query_expansion_local_path;
  std::string code_root = ".";
  std::string family_gpt = "gpt-5-mini";
  std::string family_claude = "claude-sonnet-4-6";
  std::string family_sonnet = "claude-sonnet-4-6";
  std::string family_opus = "claude-opus-4-6";
  std::string auth_mode = "api-key";
  std::string oidc_issuer;
  std::string oidc_audience;
  std::string oidc_jwks_url;
  std::string oidc_role_claim = "roles";
  std::string oidc_admin_role;
  bool wrap_untrusted = false;
  std::int64_t ingest_document_max_chars = 8000;
  // The largest corpus file an ingest reads, and the most text a whole-document read answers.
  std::int64_t max_document_bytes = 4194304;
  std::int64_t max_read_bytes = 1048576;
  std::string ingest_path_roots;
  std::string write_back = "staged";
  std::string devops_write = "off";
  std::string ghmodels_endpoint = "https://models.github.ai/inference/chat/completions";
  std::string ghmodels_catalog_endpoint = "https://models.github.ai/catalog/models";
  std::string ghmodels_model = "openai/gpt-5-mini";
  std::string ghmodels_reasoning_effort = "medium";
  std::int64_t ghmodels_max_completion_tokens = 6000;
  std::int64_t ghmodels_timeout_seconds = 180;
  std::string llm_provider = "ghmodels";
  std::string azure_openai_endpoint;
  std::string azure_openai_api_version = "2025-04-01-preview";
  std::string answer_model = "gpt-5-mini";

  // Builds a record from the sources (see SettingsSources). Throws SettingsValidationError
  // listing every refused field; errors reading an env file (not UTF-8, unreadable) pass
  // through. A missing env file is skipped.
  static Settings build(const SettingsSources& sources);

  // The 59 field names in declaration order.
  static const std::vector<std::string>& field_names();
  static bool has_field(std::string_view name);

  // A field's value by name: text, integer, boolean, or null for a field holding no value.
  // Throws KeyError for a name that is no field.
  Value get(std::string_view name) const;

  // A copy with the named fields replaced by the given values as they are: no conversion,
  // bound or check runs (a value of the wrong kind for its field is a TypeError; a name that is
  // no field a KeyError).
  Settings with_values(const std::vector<std::pair<std::string, Value>>& values) const;
};

// What a record is built from.
struct SettingsSources {
  // Explicit values by field name, as text or as a value of the field's type; they win over
  // every other source. A name that is no field is ignored.
  std::vector<std::pair<std::string, Value>> values;
  // Env files in increasing priority; no value means the one relative path ".env".
  std::optional<std::vector<std::filesystem::path>> env_files;
};

// Values for settings fields by field name ("project", "persist_dir"), as text: what a command
// line's scope flags or a server's runtime changes give. They win over every other source, as a
// variable of the process environment would; a blank "persist_dir" counts as none, and a name
// that is no field is ignored. A front end keeps its overrides itself and hands them to every
// call that reads the settings: nothing writes them into the process environment.
using SettingsOverrides = std::map<std::string, std::string>;

// The record of this process from the full chain: `overrides`, then the process environment,
// then <home>/.env and ./.env (paths::env_file_chain(), resolved afresh at each call).
// Validation errors reach the caller. Thread safe while no thread changes the environment.
Settings load_settings(const SettingsOverrides& overrides = {});

// This process's environment with each override written as its variable (variable_for_field),
// for a child that must see the settings this process sees.
std::map<std::string, std::string> environment_with(const SettingsOverrides& overrides);

// The settings field of an environment variable: "KESTO_TOP_K" gives "top_k" (the name after
// the prefix, lower-cased) when that is a field; no value otherwise.
std::optional<std::string> field_for_variable(std::string_view variable);

// "KESTO_" and the field name in capitals.
std::string variable_for_field(std::string_view field);

}  // namespace kesto
