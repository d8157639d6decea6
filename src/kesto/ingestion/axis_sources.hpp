#pragma once

// Where the documents of an axis can be read again: the folder its source setting names, when
// it exists, and the folders the project was actually ingested from, as the per-folder
// manifests in the store directory and the staging source index record them. The commands
// that rebuild an axis from its sources (the graph rebuild, the reindex, the completion of an
// interrupted reindex) resolve them here, so that they read what the ingest read and never
// delete what they cannot read back.
//
// And the record of a reindex in progress, "reindex_pending.json" in the store directory:
// the collections a reindex emptied and has not refilled yet, so that the next run that writes
// such a collection finishes the job.
//
// Stateless; every call reads the files afresh. Runs on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/models.hpp"
#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/ingestion/manifest.hpp"

namespace kesto::ingestion {

// One folder to read.
struct AxisSource {
  std::filesystem::path folder;  // the folder the loader reads, as given or recorded
  PathFilter filter;             // none: every file of the folder
  std::string shown;             // the folder as messages name it (a staged copy with its origins)
};

// The readable sources of an axis, and every place that was looked at for it with why it could
// not be used (for messages).
struct AxisSources {
  std::vector<AxisSource> sources;
  std::vector<std::string> unusable;
};

// What a prose axis (specs, bugs, devops) of `collection` reads: first the folder of its source
// setting (`setting_name`, `setting_value` as configured; relative to the current directory)
// when it is a folder and neither it nor its staged copy is among the recorded folders; then
// every recorded folder of the collection that still exists, each once. A recorded folder that
// is the project's staging folder of the axis is read through the staging index (only the
// subtrees of registered sources) and named with the folders the index records.
AxisSources prose_axis_sources(const std::string& setting_name, const std::string& setting_value,
                               const std::filesystem::path& store_dir, const std::string& collection,
                               const std::string& project, const std::string& axis);

// As prose_axis_sources for the code axis, whose recorded folders are the "source" members of
// its code manifests.
AxisSources code_axis_sources(const std::string& setting_name, const std::string& setting_value,
                              const std::filesystem::path& store_dir, const std::string& collection);

// The names of every source, joined by ", "; "none" when there is none.
std::string shown_sources(const std::vector<AxisSource>& sources);

// Reads one folder with an axis's loader.
using FolderLoader =
    std::function<std::vector<Document>(const std::filesystem::path& folder, const PathFilter& filter)>;

// The documents of every source in order; of documents that share an id the first read is
// kept, as the ingest keeps a document of the folder that ingested it first. A source whose
// loader throws is left out and named with the error in `failures`.
struct AxisDocuments {
  std::vector<Document> documents;
  std::vector<std::pair<std::string, std::string>> failures;  // (the source as shown, the error's text)
  // Per source, in order, the ids of the documents kept from it (none for a source that failed).
  std::vector<std::set<std::string>> kept_ids;
};
AxisDocuments load_axis_documents(const std::vector<AxisSource>& sources, const FolderLoader& load);

// After a rebuild stored what `loaded` read from `sources` as all that the folders of the prose
// `collection` hold: every record of the collection keeps only the files whose documents were
// kept from its own folder (the single record of earlier versions: from any folder), so that a
// file that was gone when the folders were read is read again by the next ingest once it is
// back. Only `loaded.kept_ids` is used. A record that changes is replaced atomically, and
// removed when no file is left in it. The caller holds the collection's record lock (and the
// staging index lock of the axis when a source is its staging folder), as the ingest does.
// Throws OSError kinds.
void keep_records_to_stored(const std::filesystem::path& store_dir, const std::string& collection, Axis axis,
                            const std::string& project, const std::vector<AxisSource>& sources,
                            const AxisDocuments& loaded);

// A prose axis as every command that reads it sees it: prose_axis_readers() is the one table of
// the prose loaders, so a new prose loader is one row there besides its own file.
struct ProseAxisReader {
  Axis axis;
  FolderLoader load;  // the axis's deterministic loader
  // The files an incremental ingest plans: their glob (none: the planner's default), and
  // whether only spec files count.
  std::optional<std::string> glob = std::nullopt;
  bool spec_files_only = false;
  DocIdFn doc_id = {};  // the id of a file's document, as the loader gives it
  // One file read alone, `source` being the folder read; errors as the loader's.
  std::function<Document(const std::filesystem::path& path, const std::filesystem::path& source)> read_one = {};
  // The agentic reader of a folder with a language model; empty when the axis has none.
  std::function<std::vector<Document>(const std::filesystem::path& folder, const std::shared_ptr<LlmRunner>& runner)>
      agent = {};
};

// specs, bugs, devops, in this order.
const std::vector<ProseAxisReader>& prose_axis_readers();

// The reader of a prose axis; ValueError for the code axis.
const ProseAxisReader& prose_axis_reader(Axis axis);

// "reindex_pending.json"
inline constexpr const char* REINDEX_PENDING_FILE = "reindex_pending.json";

// Records, before a reindex empties them, the collections it will refill (added to any
// recorded already). Written atomically. Throws OSError kinds.
void mark_reindex_pending(const std::filesystem::path& store_dir, const std::vector<std::string>& collections);

// Whether a reindex emptied the collection and did not refill it. An unreadable record counts
// as naming every collection.
bool reindex_pending(const std::filesystem::path& store_dir, const std::string& collection);

// Takes a refilled collection off the record; the file goes when none is left.
void clear_reindex_pending(const std::filesystem::path& store_dir, const std::string& collection);

}  // namespace kesto::ingestion
