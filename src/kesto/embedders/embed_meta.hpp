#pragma once

// The embedding-model record of a store directory: which embedding model built each
// collection, kept in `embeddings.json` beside the data, and checked every time a system is
// assembled so that a collection is never queried with vectors of another model.
//
// The file holds {"collections": {name: model}, "version": 1}, written with two-space
// indentation, keys sorted, non-ASCII escaped and no final line feed. The record only grows.
// No lock guards the file; the atomic replacement keeps readers from seeing a partial file.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto::embed_meta {

inline constexpr const char* FILENAME = "embeddings.json";

// A collection was built by another model than the configured one.
KESTO_ERROR_KIND(EmbedModelMismatchError, RuntimeError);

// Collection name → model name, in the caller's order.
using WantedModels = std::vector<std::pair<std::string, std::string>>;

struct VerifyOptions {
  bool record = false;  // write collections that are not yet on record
};

// `persist_dir` / FILENAME.
std::filesystem::path path_for(const std::filesystem::path& persist_dir);

// The recorded map (a JSON object) as read; an empty object when the file is missing,
// unreadable, not UTF-8, not JSON, not an object, or has no "collections" object. Entries are
// not inspected (a value may be null or not text). Never throws for file or content reasons.
Value load(const std::filesystem::path& persist_dir);

// Writes the whole file with "version" 1 and `models` as "collections", creating the store
// directory as needed, by atomic replacement through a uniquely named temporary sibling. An
// operating-system error is logged on "kesto.embed_meta" as the warning
// "could not record embedding metadata in <file>: <error>" and the call returns normally.
void save(const std::filesystem::path& persist_dir, const Value& models);

// Checks each wanted collection, in order, against the record: one recorded with another model
// (exact text comparison; a null entry never mismatches) raises EmbedModelMismatchError naming
// the first such collection, before anything is written. Then, when `record` is set and some
// wanted collections are not on record (a null entry counts as on record), writes the record
// with those added; other recorded entries are kept unchanged.
void verify(const std::filesystem::path& persist_dir, const WantedModels& wanted, const VerifyOptions& options = {});

}  // namespace kesto::embed_meta
