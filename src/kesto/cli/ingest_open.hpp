#pragma once

// The opening of every axis run of `kesto-ingest`: the settings its scope flags choose (and the
// guard on the store location), the folder it reads (for a prose axis, converted into the
// staging tree first and read through the staging index, under the axis's lock), the system
// built over the store, the line naming the target, the collection's record lock, the repairs
// of earlier runs, and the record of the folder. Messages are log lines of the "kesto" logger.
// Runs on the calling thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kesto/cli/ingest_folders.hpp"
#include "kesto/cli/ingest_staging.hpp"
#include "kesto/core/axis.hpp"
#include "kesto/core/cli_args.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/stored_tables.hpp"

namespace kesto::cli::ingest {

// An axis run, opened.
struct AxisRun {
  Axis axis = Axis::specs;
  Settings settings;
  std::filesystem::path given;        // the folder as the user gave it: what messages about it name
  std::filesystem::path source;       // the folder read (the staging tree after a conversion)
  FrontEnd front;                     // how a prose folder reached `source`
  ingestion::PathFilter staged_only;  // the subtrees of registered sources; empty: no restriction
  // Held while the run reads the staging tree, so that no conversion changes the list of the
  // axis's sources under it.
  std::unique_ptr<fs::FileLock> sources_lock;
  system::StoredTables tables_before;
  system::KestoSystem system;
  std::string collection;
  std::shared_ptr<LlmRunner> runner;  // --agentic; null without it
  RagPipeline* pipeline = nullptr;
  // One run at a time plans, writes and records a collection: its records change under it.
  std::unique_ptr<fs::FileLock> records_lock;
  bool refilled = false;  // an interrupted reindex of the collection was finished by this run
  std::optional<FolderScope> scope;

  // The name by which messages call the file at `rel` below `source`: for a staged copy, the
  // user's file, below the folder as given when it is the one converted; else `rel`.
  std::string shown(const std::string& rel) const;
  // As shown(), for a path below `source`; a file of a folder read as it is by its name.
  std::string shown_path(const std::filesystem::path& path) const;
};

// Opens a run of `axis` reading `path` (none: the --path flag, else the axis's source
// setting). Returns none with `exit_code` set when the run ends before reading anything (a
// refused store, a failed conversion, an unusable staging index, an empty folder that would
// empty the staged copy). Throws FileNotFoundError for a folder that does not exist and
// ExitRequest as settings_for and build_agentic_runner.
std::optional<AxisRun> open_run(const args::ParsedArgs& args, Axis axis, int& exit_code,
                                const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace kesto::cli::ingest
