#include "kesto/core/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <variant>

#include "kesto/core/env_file.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

extern char** environ;

namespace kesto {

namespace {

enum class Kind { text, optional_text, path, optional_path, integer, boolean, choice };

using Member = std::variant<std::string Settings::*, std::optional<std::string> Settings::*, std::int64_t Settings::*,
                            bool Settings::*>;

// A check run on a converted value; returns the refusal message, or nothing when it passes.
using Check = std::optional<std::string> (*)(const std::string&);

struct FieldSpec {
  const char* name;
  Kind kind;
  Member member;
  std::int64_t minimum = 0;  // integers: the least value allowed
  const std::vector<std::string>* choices = nullptr;
  Check check = nullptr;
};

const Regex& slug_re() {
  static const Regex re("[a-z][a-z0-9-]{0,31}");
  return re;
}

std::optional<std::string> check_project_slug(const std::string& v) {
  if (slug_re().full_match(v)) return std::nullopt;
  return "Invalid project slug " + quote(v) +
         ": must be lowercase, start with a letter, max 32 chars, and contain only [a-z0-9-].";
}

std::optional<std::string> check_env_slug(const std::string& v) {
  if (slug_re().full_match(v)) return std::nullopt;
  return "Invalid environment " + quote(v) +
         ": must be lowercase, start with a letter, max 32 chars, and contain only [a-z0-9-]. Standard environments: "
         "dev, col, pre, prd. Custom slugs (e.g. 'v2-rc1', 'sprint-42') are also accepted.";
}

std::optional<std::string> check_axis(const std::string& v) {
  static const Regex axis("[a-z_]+");
  if (axis.full_match(v)) return std::nullopt;
  return "Collection axis " + quote(v) + " must be lowercase letters/underscore only.";
}

const std::vector<std::string>& reasoning_efforts() {
  static const std::vector<std::string> v{"minimal", "low", "medium", "high"};
  return v;
}
const std::vector<std::string>& llm_providers() {
  static const std::vector<std::string> v{"ghmodels", "azure"};
  return v;
}

#define TEXT(f)                  \
  FieldSpec {                    \
#f, Kind::text, &Settings::f \
  }
#define PATH(f)                  \
  FieldSpec {                    \
#f, Kind::path, &Settings::f \
  }
#define INT(f, min)                      \
  FieldSpec {                            \
#f, Kind::integer, &Settings::f, min \
  }
#define BOOL(f)                     \
  FieldSpec {                       \
#f, Kind::boolean, &Settings::f \
  }
#define CHOICE(f, list)                        \
  FieldSpec {                                  \
#f, Kind::choice, &Settings::f, 0, &list() \
  }
#define CHECKED(f, fn)                           \
  FieldSpec {                                    \
#f, Kind::text, &Settings::f, 0, nullptr, fn \
  }

const std::vector<FieldSpec>& fields() {
  static const std::vector<FieldSpec> table{
      CHOICE(store, store_names),
      CHOICE(pipeline, pipeline_names),
      TEXT(embed_model),
      FieldSpec{"code_embed_model", Kind::optional_text, &Settings::code_embed_model},
      PATH(persist_dir),
      CHECKED(project, check_project_slug),
      CHECKED(environment, check_env_slug),
      CHECKED(specs_collection, check_axis),
      CHECKED(bugs_collection, check_axis),
      CHECKED(devops_collection, check_axis),
      CHECKED(code_collection, check_axis),
      PATH(specs_source_dir),
      PATH(bugs_source_dir),
      PATH(devops_source_dir),
      PATH(code_source_dir),
      TEXT(code_summary_language),
      BOOL(graph_enabled),
      FieldSpec{"graph_dir", Kind::optional_path, &Settings::graph_dir},
      TEXT(graph_agentic_model),
      INT(chunk_size, 1),
      INT(chunk_overlap, 0),
      INT(embed_batch_size, 1),
      INT(ingest_batch_chunks, 1),
      INT(top_k, 1),
      INT(query_cache_ttl, 0),
      BOOL(rerank_enabled),
      TEXT(rerank_model),
      INT(rerank_fetch_k, 1),
      BOOL(query_expansion_enabled),
      INT(query_expansion_min_chunks, 0),
      TEXT(query_expansion_local_path),
      PATH(code_root),
      TEXT(family_gpt),
      TEXT(family_claude),
      TEXT(family_sonnet),
      TEXT(family_opus),
      CHOICE(auth_mode, auth_modes),
      TEXT(oidc_issuer),
      TEXT(oidc_audience),
      TEXT(oidc_jwks_url),
      TEXT(oidc_role_claim),
      TEXT(oidc_admin_role),
      BOOL(wrap_untrusted),
      INT(ingest_document_max_chars, 0),
      INT(max_document_bytes, 1),
      INT(max_read_bytes, 1),
      TEXT(ingest_path_roots),
      CHOICE(write_back, write_back_modes),
      CHOICE(devops_write, write_back_modes),
      TEXT(ghmodels_endpoint),
      TEXT(ghmodels_catalog_endpoint),
      TEXT(ghmodels_model),
      CHOICE(ghmodels_reasoning_effort, reasoning_efforts),
      INT(ghmodels_max_completion_tokens, 1),
      INT(ghmodels_timeout_seconds, 1),
      CHOICE(llm_provider, llm_providers),
      TEXT(azure_openai_endpoint),
      TEXT(azure_openai_api_version),
      TEXT(answer_model),
  };
  return table;
}

#undef TEXT
#undef PATH
#undef INT
#undef BOOL
#undef CHOICE
#undef CHECKED

const FieldSpec* find_field(std::string_view name) {
  for (const auto& f : fields()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// A conversion failure: the reason shown for the field.
struct Refusal {
  std::string reason;
};

std::string choices_text(const std::vector<std::string>& choices) {
  std::string out = "Input should be ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += (i + 1 == choices.size()) ? " or " : ", ";
    out += quote(choices[i]);
  }
  return out;
}

std::optional<std::int64_t> parse_integer(const std::string& raw) {
  std::string s = raw;
  auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v'; };
  std::size_t b = 0;
  while (b < s.size() && !not_space(s[b])) ++b;
  std::size_t e = s.size();
  while (e > b && !not_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<bool> parse_boolean(const std::string& raw) {
  std::string s = text::ascii_lower(raw);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  return std::nullopt;
}

// Converts one raw value for a field and stores it, or returns the refusal.
std::optional<Refusal> assign(Settings& s, const FieldSpec& f, const Value& raw) {
  switch (f.kind) {
    case Kind::text:
    case Kind::path:
    case Kind::choice: {
      if (!raw.is_string()) return Refusal{"Input should be a valid string"};
      std::string v = raw.get<std::string>();
      if (f.kind == Kind::choice) {
        bool ok = false;
        for (const auto& c : *f.choices) ok = ok || c == v;
        if (!ok) return Refusal{choices_text(*f.choices)};
      }
      if (std::string_view(f.name) == "persist_dir") {
        // An explicit location is resolved as the layout resolves every location.
        auto resolved = paths::resolve_location(v);
        v = resolved ? resolved->string() : paths::default_persist_dir().string();
      }
      if (f.check) {
        if (auto message = f.check(v)) return Refusal{"Value error, " + *message};
      }
      s.*std::get<std::string Settings::*>(f.member) = v;
      return std::nullopt;
    }
    case Kind::optional_text:
    case Kind::optional_path: {
      auto member = std::get<std::optional<std::string> Settings::*>(f.member);
      if (raw.is_null()) {
        s.*member = std::nullopt;
        return std::nullopt;
      }
      if (!raw.is_string()) return Refusal{"Input should be a valid string"};
      std::string v = raw.get<std::string>();
      if (f.kind == Kind::optional_path && v.empty()) {
        s.*member = std::nullopt;
      } else {
        s.*member = v;
      }
      return std::nullopt;
    }
    case Kind::integer: {
      std::optional<std::int64_t> v;
      if (raw.is_number_integer()) {
        v = raw.get<std::int64_t>();
      } else if (raw.is_string()) {
        v = parse_integer(raw.get<std::string>());
      }
      if (!v) return Refusal{"Input should be a valid integer, unable to parse string as an integer"};
      if (*v < f.minimum) {
        return Refusal{f.minimum == 0 ? "Input should be greater than or equal to 0"
                                      : "Input should be greater than 0"};
      }
      s.*std::get<std::int64_t Settings::*>(f.member) = *v;
      return std::nullopt;
    }
    case Kind::boolean: {
      std::optional<bool> v;
      if (raw.is_boolean()) {
        v = raw.get<bool>();
      } else if (raw.is_string()) {
        v = parse_boolean(raw.get<std::string>());
      }
      if (!v) return Refusal{"Input should be a valid boolean, unable to interpret input"};
      s.*std::get<bool Settings::*>(f.member) = *v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Upper-cased variable name -> value, from the process environment. A variable spelled in
// capitals wins over the same name in another case.
std::map<std::string, std::string> environment_values() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(item.substr(0, eq));
    std::string upper = text::ascii_upper(name);
    if (upper.rfind("KESTO_", 0) != 0) continue;
    if (out.count(upper) && name != upper) continue;
    out[upper] = std::string(item.substr(eq + 1));
  }
  return out;
}

// Upper-cased variable name -> value from env files: the first line of a key counts within a
// file, and a later file wins over an earlier one.
std::map<std::string, std::string> env_file_values(const std::vector<std::filesystem::path>& files) {
  std::map<std::string, std::string> out;
  for (const auto& file : files) {
    std::map<std::string, std::string> this_file;
    for (const auto& line : env_file::read_env(file)) {
      if (auto kv = env_file::parse_key_line(line)) {
        this_file.emplace(text::ascii_upper(kv->first), kv->second);
      }
    }
    for (auto& [k, v] : this_file) out[k] = v;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& Settings::field_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& f : fields()) v.emplace_back(f.name);
    return v;
  }();
  return names;
}

bool Settings::has_field(std::string_view name) {
  return find_field(name) != nullptr;
}

std::string variable_for_field(std::string_view field) {
  return "KESTO_" + text::ascii_upper(field);
}

std::optional<std::string> field_for_variable(std::string_view variable) {
  if (variable.rfind("KESTO_", 0) != 0 || variable.size() == 6) return std::nullopt;
  std::string name = text::ascii_lower(variable.substr(6));
  if (!Settings::has_field(name)) return std::nullopt;
  return name;
}

Settings Settings::build(const SettingsSources& sources) {
  Settings s;
  s.persist_dir = paths::default_persist_dir().string();

  std::vector<std::filesystem::path> files =
      sources.env_files ? *sources.env_files : std::vector<std::filesystem::path>{".env"};
  auto from_env = environment_values();
  auto from_files = env_file_values(files);

  std::vector<std::pair<std::string, std::string>> errors;
  std::vector<std::string> inputs;
  for (const auto& f : fields()) {
    std::string variable = variable_for_field(f.name);
    bool is_store = std::string_view(f.name) == "persist_dir";
    // A blank store location counts as none, at every source, like the layout says.
    auto usable = [&](const std::string& v) { return !is_store || !text::is_blank(v); };

    std::optional<Value> raw;
    for (const auto& [name, value] : sources.values) {
      if (name == f.name && (!value.is_string() || usable(value.get<std::string>()))) {
        raw = value;
        break;
      }
    }
    if (!raw && is_store) {
      // The store location from the environment and the env files follows the one rule that
      // code without a settings record uses too.
      s.persist_dir = paths::persist_dir_from(files).string();
      continue;
    }
    if (!raw) {
      if (auto it = from_env.find(variable); it != from_env.end()) raw = Value(it->second);
    }
    if (!raw) {
      if (auto it = from_files.find(variable); it != from_files.end()) raw = Value(it->second);
    }
    if (!raw) continue;
    if (auto refusal = assign(s, f, *raw)) {
      errors.emplace_back(f.name, refusal->reason);
      inputs.push_back(repr(*raw));
    }
  }

  if (!errors.empty()) {
    std::string message =
        std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s") + " for Settings";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      message += "\n" + errors[i].first + "\n  " + errors[i].second + " [input_value=" + inputs[i] + "]";
    }
    throw SettingsValidationError(message, errors);
  }
  return s;
}

Value Settings::get(std::string_view name) const {
  const FieldSpec* f = find_field(name);
  if (!f) throw KeyError("Settings has no field " + quote(name));
  return std::visit(
      [&](auto member) -> Value {
        const auto& v = this->*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return v ? Value(*v) : Value();
        } else {
          return Value(v);
        }
      },
      f->member);
}

Settings Settings::with_values(const std::vector<std::pair<std::string, Value>>& values) const {
  Settings copy = *this;
  for (const auto& field : values) {
    // Named references, not a structured binding: clang before 16 cannot capture one in the
    // lambda below.
    const std::string& name = field.first;
    const Value& value = field.second;
    const FieldSpec* f = find_field(name);
    if (!f) throw KeyError("Settings has no field " + quote(name));
    std::visit(
        [&](auto member) {
          auto& target = copy.*member;
          using T = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (value.is_null()) {
              target = std::nullopt;
            } else if (value.is_string()) {
              target = value.get<std::string>();
            } else {
              throw TypeError("Settings field " + quote(name) + " takes a text or no value");
            }
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (!value.is_string()) throw TypeError("Settings field " + quote(name) + " takes a text");
            target = value.get<std::string>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!value.is_boolean()) throw TypeError("Settings field " + quote(name) + " takes a boolean");
            target = value.get<bool>();
          } else {
            if (!value.is_number_integer()) throw TypeError("Settings field " + quote(name) + " takes an integer");
            target = value.get<std::int64_t>();
          }
        },
        f->member);
  }
  return copy;
}

Settings load_settings(const SettingsOverrides& overrides) {
  auto [home_env, cwd_env] = paths::env_file_chain();
  SettingsSources sources{{}, std::vector<std::filesystem::path>{home_env, cwd_env}};
  for (const auto& [field, value] : overrides) sources.values.emplace_back(field, Value(value));
  return Settings::build(sources);
}

std::map<std::string, std::string> environment_with(const SettingsOverrides& overrides) {
  std::map<std::string, std::string> env = process::current_environment();
  for (const auto& [field, value] : overrides) env[variable_for_field(field)] = value;
  return env;
}

}  // namespace kesto
