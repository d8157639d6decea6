#pragma once

// The embedding-model record of a store directory: which embedding model built each
// collection, kept in `embeddings.json` beside the data, and checked every time a system is
// assembled so that a collection is never queried with vectors of another model.
//
// The file holds {"collections": {name: model}, "version": 1}, written with two-space
// indentation, keys sorted, non-ASCII escaped and no final line feed. A collection is put on
// record once vectors of its model were written (record_written), so a run whose model never
// loaded leaves nothing that could refuse the next model. A local model folder is recorded by
// its absolute path (model_identity).
// No lock guards the file; the atomic replacement keeps readers from seeing a partial file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto::embedders::embed_meta {

inline constexpr const char* FILENAME = "embeddings.json";

// A collection was built by another model than the configured one.
KESTO_ERROR_KIND(EmbedModelMismatchError, RuntimeError);

// Collection name → model name, in the caller's order.
using WantedModels = std::vector<std::pair<std::string, std::string>>;

struct VerifyOptions {
  bool record = false;  // write collections that are not yet on record
  // The number of vectors a collection holds. When given, a collection on record with another
  // model that holds none is no mismatch: it is logged as the warning "Collection <c> was
  // recorded with <old> but holds no vectors — recording <new> instead." when `rerecord` is
  // set (its entry is then replaced by the configured model), else "... — serving it with
  // <new>." (nothing written). A failure of the count counts as holding vectors.
  std::function<std::int64_t(const std::string& collection)> rows = {};
  bool rerecord = false;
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
// "could not record embedding metadata in <file>: <error>" and the call returns false.
bool save(const std::filesystem::path& persist_dir, const Value& models);

// The form in which a configured model is recorded: for a name that is an absolute path, or
// that names an existing folder from the current directory, the absolute path in its lexical
// normal form without a final separator (links are not resolved); any other name unchanged.
std::string model_identity(const std::string& name);

// Whether a recorded model value and a configured model name mean the same model: equal texts,
// equal identities, or two existing folders that are one (a record of an earlier version may
// hold a relative path, taken from the current directory). Touches no file but to test paths.
bool same_model(const std::string& recorded, const std::string& configured);

// Notes that `collection` now holds vectors of `model`: writes its entry (model_identity of
// `model`) unless the record already names the same model or holds a null entry for it. Other
// entries are kept. Returns false when the write failed (logged as save does).
bool record_written(const std::filesystem::path& persist_dir, const std::string& collection, const std::string& model);

// Checks each wanted collection, in order, against the record: one recorded with another model
// (same_model decides; a null entry never mismatches) raises EmbedModelMismatchError naming
// the first such collection, before anything is written, unless `rows` says it holds no
// vectors (see VerifyOptions). Then, when `record` is set and some
// wanted collections are not on record (a null entry counts as on record), writes the record
// with those added; other recorded entries are kept unchanged.
void verify(const std::filesystem::path& persist_dir, const WantedModels& wanted, const VerifyOptions& options = {});

}  // namespace kesto::embedders::embed_meta
