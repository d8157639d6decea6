#pragma once

// The vocabulary of the snapshot layer: the zones, its configuration as read from the process
// environment (never from env files), the blob names of zone mode and whole mode, and the
// manifest that describes a current and a previous payload.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kesto/core/axis.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/json.hpp"

namespace kesto::snapshots {

// A vector zone is named as its axis.
inline constexpr std::array<std::string_view, 4> VECTOR_ZONES = axis_names(ALL_AXES);
inline constexpr std::string_view META_ZONE = "meta";
inline constexpr std::string_view GRAPH_ZONE = "graph";
// The order of a backup or restore given no zones: meta first, so the vector zones resolve the
// project id of the restored registry.
inline constexpr std::array<std::string_view, 6> ALL_ZONES{"meta", "specs", "bugs", "devops", "code", "graph"};

bool is_vector_zone(std::string_view zone);

struct SnapshotConfig {
  bool enabled = false;
  std::string container;
  // Never begins or ends with "/" when read by from_env.
  std::string prefix;
  std::optional<std::string> account_url;
  // Wins over account_url.
  std::optional<std::string> connection_string;
  // "zone" or "whole".
  std::string mode = "zone";
  std::string env = "dev";

  // Reads KESTO_PROJECT, KESTO_ENVIRONMENT and the KESTO_SNAPSHOT_* variables afresh, the
  // "project" and "environment" of `overrides` (a front end's scope flags) winning over the
  // first two. Never fails.
  static SnapshotConfig from_env(const SettingsOverrides& overrides = {});
};

// "jsonl.gz" for a vector zone, "tgz" for any other name.
std::string zone_extension(std::string_view zone);

struct BlobNames {
  std::string current;
  std::string previous;
  std::string manifest;
  // Where a rollback keeps the version it replaces while the other two change places.
  std::string set_aside;
};

// <prefix>/zones/<zone>/current.<ext>, previous.<ext>, manifest.json and rollback.<ext>.
BlobNames zone_blob_names(const SnapshotConfig& config, std::string_view zone);
// <env>/whole/current.tgz, previous.tgz and manifest.json.
BlobNames whole_blob_names(const SnapshotConfig& config);

// SHA-256 of the payload as 64 lower-case hexadecimal digits.
std::string payload_sha(std::string_view data);

// One payload's entry in a manifest.
struct PayloadDescription {
  std::string sha;
  std::size_t bytes = 0;
  std::string created;
};

struct Manifest {
  std::optional<PayloadDescription> current;
  std::optional<PayloadDescription> previous;
};

// The description of `data`, stamped with KESTO_SNAPSHOT_STAMP of this process ("" unset).
PayloadDescription describe_payload(std::string_view data);
// The same for a payload known by its digest (payload_sha of its bytes) and size.
PayloadDescription describe_payload(std::string sha, std::size_t bytes);

// The manifest's bytes: one line, no final newline, keys "current" then "previous" and "sha",
// "bytes", "created" in that order, ", " and ": " separators, non-ASCII as \u escapes.
std::string render_manifest(const Manifest& manifest);
// Absent, empty or unreadable bytes read as an empty manifest; an absent member reads as null.
// A manifest that is present but not a JSON object throws ValueError, so that a caller can
// stop before it rotates anything away.
Manifest parse_manifest(const std::optional<std::string>& raw);

}  // namespace kesto::snapshots
