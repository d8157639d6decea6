#pragma once

// The files a code manifest records that a new scan of its tree no longer finds: what a full
// run of the code axis deletes before it stores the tree again. Pure; thread safe.

#include <string>
#include <vector>

#include "kesto/core/value.hpp"

namespace kesto::ingestion {

// The keys of the code manifest `previous` that `scanned` (as scan_signatures gives it) lacks,
// in the manifest's order; a key that cannot be a document id of the store is left out, since
// nothing can be stored under it.
std::vector<std::string> vanished_code_files(const Value& previous, const Value& scanned);

}  // namespace kesto::ingestion
