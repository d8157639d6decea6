#pragma once

#include <filesystem>

namespace kesto::testing {

// The built kesto-ingest of `bin_dir`, placed in a folder of its own (with the data folder
// beside it) where no kesto-convert sits, for runs that must read their folders unconverted.
// Made once per test process and removed when it ends.
std::filesystem::path ingest_without_converter(const std::filesystem::path& bin_dir);

}  // namespace kesto::testing
