#pragma once

// The byte form of one zone, made from the local store and put back into it, and the handles
// through which the snapshot layer and the admin tool reach the current project's collections,
// graph folder and store directory.
//
// Payloads:
// - a vector zone: one gzip member (level 9, no file name, the time of writing in its header)
//   of JSON Lines, one object per row in export order, members "id", "e" (the embedding), "d"
//   (the chunk text) and "m" (the metadata, with the row's document id under "doc_id"), each
//   line ending in "\n"; pure ASCII (\u escapes), ", " and ": " separators, floats in their
//   shortest round-trip form with a fraction or exponent, NaN and the infinities as bare words.
//   A collection without rows, or without a table, gives the 20-byte member of empty content.
// - the graph zone: the project's graph folder as dump_dir makes it; empty bytes when the
//   folder does not exist.
// - the meta zone: the raw bytes of projects.json in the settings' store directory; empty bytes
//   when the file does not exist.
//
// Every project id is resolved afresh from the registry file and never registers a project.
// Nothing is cached between calls; nothing here takes a lock.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kesto/core/config.hpp"
#include "kesto/snapshots/gzip_stream.hpp"
#include "kesto/stores/lance_store.hpp"

namespace kesto::snapshots {

// The id of the settings' project in the registry of its store directory, read afresh; an
// unregistered project gets its ephemeral id with the resolver's warning (the registry file is
// neither created nor changed). Throws RegistryError for an unreadable registry.
std::string zone_project_id(const Settings& settings);

// The current project's own graph folder (never the base folder of all projects).
std::filesystem::path zone_graph_dir(const Settings& settings);

// The effective store directory: a non-blank "persist_dir" of `overrides` (resolved as every
// location is), else that of the process environment and the env files (paths::persist_dir).
std::filesystem::path zone_persist_dir(const SettingsOverrides& overrides = {});

// The name of the axis' collection of the current project and environment, such as
// "001_dev_bug_memory" for the axis "bugs". Throws KeyError when the settings have no field
// "<axis>_collection", RegistryError for a name outside the naming rule.
std::string zone_collection_name(const Settings& settings, std::string_view axis);

// A store over the axis' collection that never creates a table of a guessed width: while the
// collection has no table, export gives no rows and clear_zone does nothing; an import creates
// the table with the width of its first vector. Throws ValueError "Unknown store: ..." for a
// store other than "lance", NotImplementedError when the settings' `pipeline` is "llamaindex"
// (its chunks live in tables a zone does not cover); errors of zone_collection_name.
std::unique_ptr<stores::LanceStore> zone_vector_store(const Settings& settings, std::string_view axis);

// The zone's payload: meta, graph, or any other name taken as a vector axis.
std::string build_zone_payload(const Settings& settings, std::string_view zone);
// The zone's payload as the local store holds it, its locations (the graph folder, the
// registry file) resolved once, when it is made; errors of that resolution as
// build_zone_payload's. Holds a reference to `settings`, which must outlive it.
class ZonePayloadSource {
 public:
  ZonePayloadSource(const Settings& settings, std::string_view zone);

  // False for a meta zone without a registry file or with an empty one, and for a graph zone
  // without its folder; true for every other zone.
  bool has_payload() const;
  // The bytes build_zone_payload would return, handed to `out` in order as they are made;
  // false, with `out` never called, when they are empty. A vector zone's rows are read from its
  // store at once, and their lines compressed as they are written, so neither the lines nor the
  // compressed payload are ever held whole; a graph zone holds a few members of its archive at
  // a time. Errors as build_zone_payload's, and any exception of `out`.
  bool write(const ByteSink& out) const;

 private:
  const Settings& settings_;
  std::string zone_;
  std::filesystem::path location_;
};

// Replaces the zone's local content with the payload. A payload that cannot be applied whole
// leaves the zone as it was: a vector payload is parsed completely and its width checked against
// the collection's table before any row is removed, a graph payload is extracted aside and
// swapped in only when the whole archive is good, and the registry file is replaced atomically.
// A graph archive may expand to graph_restore_max_bytes() at most, and every SQLite file in it
// must pass PRAGMA quick_check before it replaces the local graph; a vector payload line longer
// than MAX_VECTOR_LINE_BYTES is refused as it is read.
// Throws ValueError for an unreadable vector payload or a width that does not fit, ArchiveError
// for a refused archive, and the store's, registry's or file system's errors.
void apply_zone_payload(const Settings& settings, std::string_view zone, std::string_view raw);
// As apply_zone_payload, for the payload in the file `payload`, read in pieces: a vector
// payload is decompressed and parsed as it is read (only its rows are held, for the one
// transaction that replaces the zone), a graph archive is extracted from the file, and a
// registry file larger than MAX_META_BYTES is refused before it is read. Also OSError when the
// file cannot be read.
void apply_zone_payload_file(const Settings& settings, std::string_view zone, const std::filesystem::path& payload);

// The longest line a vector payload may hold: far above one chunk with its embedding and
// metadata.
inline constexpr std::size_t MAX_VECTOR_LINE_BYTES = 64 * 1024 * 1024;
// The most bytes a restored graph folder may hold: KESTO_RESTORE_MAX_GRAPH_BYTES, 4 GiB when
// unset.
std::uintmax_t graph_restore_max_bytes();

std::string dump_vector(const Settings& settings, std::string_view axis);
void dump_vector_to(const Settings& settings, std::string_view axis, const ByteSink& out);
void load_vector(const Settings& settings, std::string_view axis, std::string_view raw);
std::string dump_meta(const Settings& settings);
// The largest registry a snapshot may bring.
inline constexpr std::size_t MAX_META_BYTES = 16u * 1024u * 1024u;
// Throws RegistryError (or the registry's other errors) unless the bytes are a registry that
// ProjectRegistry::load accepts, within MAX_META_BYTES, with no id given to two projects.
void check_meta(std::string_view raw);
// Replaces projects.json with the bytes once check_meta passed them; a refused payload leaves
// the store directory untouched.
void load_meta(const Settings& settings, std::string_view raw);

}  // namespace kesto::snapshots
