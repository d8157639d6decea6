#pragma once

// The staged write-back store: memory that an agent proposes is filed as one JSON record per
// document under <store>/write_back/pending/<axis>/<id>.json, with its provenance, until an
// operator promotes it; promotion moves the file to write_back/promoted/<axis>/.
//
// Records reach their final name only through an atomic rename, so a listing never sees a
// half-written record. No lock: the later of two writers of one id wins.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/value.hpp"

namespace kesto::sources::writeback {

// The axes that accept write-back, in order; the code axis takes none.
inline constexpr std::array<std::string_view, 3> WRITEBACK_AXES{"specs", "bug_memory", "devops"};

// The axis whose pipeline stores the records of a write-back axis: "bug_memory" holds the bugs
// axis's records, "specs" and "devops" their own axis's. None for a name outside WRITEBACK_AXES.
std::optional<Axis> writeback_target(std::string_view writeback_axis);

std::filesystem::path pending_dir(const std::filesystem::path& persist_dir, const std::string& axis);
std::filesystem::path promoted_dir(const std::filesystem::path& persist_dir, const std::string& axis);

// Whether `text` follows the record id rule ^[A-Za-z0-9._-]{1,64}$ (the whole text, no final
// line feed): the one rule for every label that becomes part of a file name or a marker.
bool matches_id_rule(const std::string& text);

// A record {id, title, body, metadata, provenance {source "agent", author, recorded_at}}.
// ValueError "invalid id '...': must match ^[A-Za-z0-9._-]{1,64}$" or "body must be non-empty".
// A missing title is empty, a missing or empty author "unknown", missing metadata an empty map.
Value build_record(const std::optional<std::string>& doc_id, const std::optional<std::string>& title,
                   const std::optional<std::string>& body, const std::optional<std::string>& author,
                   const std::optional<Value>& metadata);

// The project and environment a record was staged under, as its provenance records them
// ("project", "environment").
struct StagedScope {
  std::string project;
  std::string environment;
};

// Records in the record's provenance that it was staged under `scope`.
void record_staged_scope(Value& record, const StagedScope& scope);

// The scope a record was staged under, or none when its provenance records no project (as
// text); an environment it does not record is empty. The texts are as the file holds them:
// the caller checks them before they name anything.
std::optional<StagedScope> staged_scope(const Value& record);

// Files the record (which must hold "id") under the axis's pending folder, replacing a record of
// the same id, and returns the file's path. ValueError for an axis outside WRITEBACK_AXES or an
// id (as text) that breaks the id rule of build_record, KeyError for a record without "id";
// nothing is written then.
std::filesystem::path write_pending(const std::filesystem::path& persist_dir, const std::string& axis,
                                    const Value& record);

// The axis's pending records as (path, record), by file name; empty when the folder does not
// exist. One unreadable record fails the whole call.
std::vector<std::pair<std::filesystem::path, Value>> iter_pending(const std::filesystem::path& persist_dir,
                                                                  const std::string& axis);

// Moves a pending record's file into the axis's promoted folder, replacing a file of that name.
// FileNotFoundError when the file is gone.
void archive_promoted(const std::filesystem::path& persist_dir, const std::string& axis,
                      const std::filesystem::path& path);

// The text of a record file: members in their order, two-space indentation, non-ASCII kept.
std::string record_text(const Value& record);

}  // namespace kesto::sources::writeback
