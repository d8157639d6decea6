#pragma once

// The tables of a store directory's vector database as they were before a system was built
// over it, and what they say of an axis's collection: building a writer opens every
// collection, which creates its table, so only the tables as they were tell a store that lost
// its data from a collection that is new. Which table holds a collection's chunks is each
// pipeline's own storage layout; callers ask here instead of knowing it.

#include <filesystem>
#include <set>
#include <string>

#include "kesto/core/protocols.hpp"

namespace kesto::system {

class StoredTables {
 public:
  // The tables of the database in `persist_dir`, lower-cased as the engine compares them; none
  // when there is no database file yet. Errors of the engine pass out.
  static StoredTables before_build(const std::filesystem::path& persist_dir);

  // Whether `pipeline`, built over `collection` after these tables were read, holds nothing of
  // it: its table was not there before, or it holds no chunk. A pipeline that tells no stored
  // collection holds something as soon as a table of the collection's own name was there.
  bool holds_nothing(const std::string& collection, RagPipeline& pipeline) const;

 private:
  std::set<std::string> names_;
};

}  // namespace kesto::system
