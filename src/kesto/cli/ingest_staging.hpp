#pragma once

// The conversion front end of a prose axis run and the filter on the staging tree: a folder
// outside the project's staging tree of the axis is converted into it first by the sibling
// executable `kesto-convert`, and a run from the staging tree reads only the subtrees of the
// sources its source index registers. Messages are log lines of the "kesto" logger. Runs on
// the calling thread (the converter as a child process it waits for).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kesto/core/axis.hpp"
#include "kesto/core/config.hpp"
#include "kesto/ingestion/corpus_walk.hpp"

namespace kesto::cli::ingest {

// Where a run reads from after the front end.
struct FrontEnd {
  bool proceed = true;  // false: the conversion failed and the run stops (exit 2)
  std::filesystem::path source;
  bool staged = false;  // `source` is the axis's staging tree
  // The source key of the folder converted into the staging tree; none when the run was given
  // the staging tree itself (or a folder in it), or reads its folder unconverted.
  std::optional<std::string> converted_key = std::nullopt;
};

// The converter beside the running executable, when it is installed.
std::optional<std::filesystem::path> find_converter();

// The staging tree itself for a `source` that is it or lies inside it; `source` unconverted for
// the bugs axis (its files are the loader's JSON already) or when the converter is missing;
// otherwise the staging tree after converting `source` into it under the scope `scope`. A
// converter killed by a signal or ending with exit 2 stops the run (logged).
FrontEnd auto_convert_if_needed(const std::filesystem::path& source, Axis axis, const Settings& settings,
                                const SettingsOverrides& scope);

// What a run may read of the staging tree.
struct StagedFilter {
  bool usable = true;            // false: the source index is unusable and the run stops (exit 2)
  ingestion::PathFilter filter;  // empty: no restriction
};

// No restriction when the run does not read the staging tree (`staged` false); otherwise the
// subtrees of the sources the axis's staging index registers, with warnings for entries of no
// registered source and for an index that registers none. Unusable, with an error, when the
// index is missing or unreadable, since every stored document of the axis would be pruned.
StagedFilter staged_filter(const std::filesystem::path& axis_root, const std::string& project, Axis axis, bool staged);

// The number of files under `axis_root` that `path_filter` admits, logged with the total; -1
// (logged as an error) when that is more than FULL_WARN_THRESHOLD and `yes` is false.
std::int64_t check_full_threshold(const std::filesystem::path& axis_root, const ingestion::PathFilter& path_filter,
                                  Axis axis, bool yes);

}  // namespace kesto::cli::ingest
