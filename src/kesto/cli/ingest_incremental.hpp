#pragma once

// The incremental run of an axis: after a plan against the folder's manifest, the documents of
// vanished and changed files leave the store and the graph, the changed files are read again
// by the axis's reader, stored (each replacing its stored chunks) and fed to the graph, and the
// folder's manifest is saved. The same for every axis; what differs is how a file is read and
// which stored ids an earlier run recorded. Messages are log lines of the "kesto" logger. Runs
// on the calling thread, with the collection's manifest lock held.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto/cli/ingest_folders.hpp"
#include "kesto/core/axis.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::cli::ingest {

// The code of a run that refuses to empty its folder's documents (refuses_to_empty).
inline constexpr int REFUSED_TO_EMPTY = 2;

// One changed file as the axis's reader read it.
struct ReadFile {
  std::optional<Document> document;  // none: left out of the run (the reader logged why)
  // The file could not be read at all, so its signature says nothing of its content: it is left
  // out of the manifest to be saved and read again on the next run.
  bool retry = false;
};

// What an incremental run needs of its axis.
struct IncrementalReader {
  Axis axis;
  std::string title;  // the axis as the up-to-date line names it ("Specs", "Code axis")
  // Reads one changed file of the folder.
  std::function<ReadFile(const std::filesystem::path& path)> read;
  // The document ids that an earlier run stored; read once, when the run stores anything.
  std::function<std::set<std::string>()> recorded_ids;
  // The stored ids that go with the given deleted documents besides their own; none when empty.
  std::function<std::vector<std::string>(const std::vector<std::string>& deleted)> companions = {};
};

// Where an incremental run writes and what it reads.
struct IncrementalTarget {
  const system::KestoSystem& system;
  const Settings& settings;
  RagPipeline& pipeline;
  const FolderScope& scope;      // the folder's manifest is saved into it and settled
  std::filesystem::path source;  // the folder read
  std::filesystem::path given;   // the folder as the user gave it, for messages
  bool yes = false;              // --yes: emptying the folder's documents is confirmed
};

// The share of the folder the user gave in the plan: its files now, its documents the plan
// removes, and the file count the up-to-date line names.
struct FolderShare {
  std::size_t files = 0;
  std::size_t removed = 0;
  std::int64_t shown = 0;
};

// Runs `plan`: 0 when it changes nothing ("<title> up to date"; a record of the folder kept under
// another name is saved under its own then) or once its documents are stored
// and the manifest saved; REFUSED_TO_EMPTY when refuses_to_empty refuses. A file the reader asks
// to retry is taken out of the plan's manifest. Errors of the pipeline and the reader pass out
// (nothing is saved then).
int run_incremental(const IncrementalTarget& target, ingestion::IncrementalPlan& plan, const FolderShare& share,
                    const IncrementalReader& reader);

}  // namespace kesto::cli::ingest
