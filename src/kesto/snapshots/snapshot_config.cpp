#include "kesto/snapshots/snapshot_config.hpp"

#include <algorithm>

#include "kesto/core/digest.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/env_file.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/text.hpp"

namespace kesto::snapshots {

namespace {

// A scope variable as every program reads it: the value the command gave, else the process
// environment, else the env files (a project chosen only in ./.env names the same blobs
// whichever program backs it up).
std::string scope_or(const char* name, std::string_view fallback, const std::optional<std::string>& given) {
  std::string value = text::strip(given ? *given : env_text(name).value_or(""));
  if (value.empty() && !given) {
    const auto [home_file, local_file] = paths::env_file_chain();
    value = text::strip(env_file::value_in_files({home_file, local_file}, name).value_or(""));
  }
  return value.empty() ? std::string(fallback) : value;
}

std::string strip_slashes(std::string_view text) {
  std::size_t first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return "";
  std::size_t last = text.find_last_not_of('/');
  return std::string(text.substr(first, last - first + 1));
}

BlobNames names_under(const std::string& base, std::string_view ext) {
  std::string dot_ext = "." + std::string(ext);
  return BlobNames{base + "/current" + dot_ext, base + "/previous" + dot_ext, base + "/manifest.json",
                   base + "/rollback" + dot_ext};
}

Value description_value(const PayloadDescription& description) {
  Value out = Value::object();
  out["sha"] = description.sha;
  out["bytes"] = description.bytes;
  out["created"] = description.created;
  return out;
}

// A description member that is null or absent reads as none; anything but an object is not a
// manifest this layer wrote.
std::optional<PayloadDescription> description_of(const Value& manifest, const char* key) {
  auto found = manifest.find(key);
  if (found == manifest.end() || found->is_null()) return std::nullopt;
  if (!found->is_object()) throw ValueError(std::string("Snapshot manifest member \"") + key + "\" is not an object");
  PayloadDescription out;
  if (auto sha = found->find("sha"); sha != found->end() && sha->is_string()) out.sha = sha->get<std::string>();
  if (auto bytes = found->find("bytes"); bytes != found->end() && bytes->is_number_unsigned()) {
    out.bytes = bytes->get<std::size_t>();
  } else if (bytes != found->end() && bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0) {
    out.bytes = static_cast<std::size_t>(bytes->get<std::int64_t>());
  }
  if (auto created = found->find("created"); created != found->end() && created->is_string()) {
    out.created = created->get<std::string>();
  }
  return out;
}

}  // namespace

bool is_vector_zone(std::string_view zone) {
  return std::find(VECTOR_ZONES.begin(), VECTOR_ZONES.end(), zone) != VECTOR_ZONES.end();
}

SnapshotConfig SnapshotConfig::from_env(const SettingsOverrides& overrides) {
  auto given = [&](const char* field) -> std::optional<std::string> {
    auto found = overrides.find(field);
    if (found == overrides.end()) return std::nullopt;
    return found->second;
  };
  std::string project = scope_or("KESTO_PROJECT", "default", given("project"));
  std::string environment = scope_or("KESTO_ENVIRONMENT", "dev", given("environment"));
  std::string prefix_source = text::strip(env_text("KESTO_SNAPSHOT_PREFIX").value_or(""));
  if (prefix_source.empty()) prefix_source = project + "/" + environment;
  std::string mode = text::ascii_lower(text::strip(env_text("KESTO_SNAPSHOT_MODE").value_or("zone")));

  SnapshotConfig config;
  config.enabled = env_flag("KESTO_SNAPSHOT_ENABLED");
  std::optional<std::string> container = env_text("KESTO_SNAPSHOT_CONTAINER");
  config.container = container ? text::strip(*container) : std::string("kesto-snapshots");
  config.prefix = strip_slashes(prefix_source);
  config.account_url = env_trimmed("KESTO_SNAPSHOT_ACCOUNT_URL");
  config.connection_string = env_trimmed("KESTO_SNAPSHOT_CONNECTION_STRING");
  config.mode = (mode == "zone" || mode == "whole") ? mode : "zone";
  config.env = environment;
  return config;
}

std::string zone_extension(std::string_view zone) {
  return is_vector_zone(zone) ? "jsonl.gz" : "tgz";
}

BlobNames zone_blob_names(const SnapshotConfig& config, std::string_view zone) {
  return names_under(config.prefix + "/zones/" + std::string(zone), zone_extension(zone));
}

BlobNames whole_blob_names(const SnapshotConfig& config) {
  return names_under(config.env + "/whole", "tgz");
}

std::string payload_sha(std::string_view data) {
  return digest::sha256_hex(data);
}

PayloadDescription describe_payload(std::string_view data) {
  return describe_payload(payload_sha(data), data.size());
}

PayloadDescription describe_payload(std::string sha, std::size_t bytes) {
  return PayloadDescription{std::move(sha), bytes, env_text("KESTO_SNAPSHOT_STAMP").value_or("")};
}

std::string render_manifest(const Manifest& manifest) {
  Value out = Value::object();
  out["current"] = manifest.current ? description_value(*manifest.current) : Value(nullptr);
  out["previous"] = manifest.previous ? description_value(*manifest.previous) : Value(nullptr);
  // The default style: one line, ", " and ": ", non-ASCII escaped.
  return json::dump(out, json::Style{});
}

Manifest parse_manifest(const std::optional<std::string>& raw) {
  if (!raw || text::strip(*raw).empty()) return Manifest{};
  Value parsed = json::parse(*raw);
  if (!parsed.is_object()) throw ValueError("Snapshot manifest is not a JSON object");
  return Manifest{description_of(parsed, "current"), description_of(parsed, "previous")};
}

}  // namespace kesto::snapshots
