#pragma once

// What every axis run of `kesto-ingest` shares: the settings its scope flags choose (and the
// guard on the store location), the ingestion runner, the line naming the target, and the
// writes of whole documents to an axis's pipeline. Messages are log lines of the "kesto"
// logger. Runs on the calling thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"
#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::cli::ingest {

// The path with links resolved, in normal form (a trailing separator makes no difference).
std::filesystem::path resolved(const std::filesystem::path& p);

// The settings fields the scope flags of an axis subcommand name (--project, --env,
// --persist-dir); none for a subcommand without them (the binding subcommands' --project only
// chooses the binding's project). They win over the environment and the env files, for the
// settings, the snapshot step and the converter this run starts.
SettingsOverrides scope_overrides(const args::ParsedArgs& args);

// The settings of an axis run under its scope flags. Refuses (ExitRequest 2, logged) a
// --persist-dir that names another store than the one configured; warns when the store holds
// no project registry yet (a new store is created). Takes the project's write lock for the rest
// of the process (system/write_lock.hpp), waiting for another writer.
Settings settings_for(const args::ParsedArgs& args);

// The runner that --agentic chooses, or null without the flag. ExitRequest 2 (logged) when it
// cannot be built or is not ready.
std::shared_ptr<LlmRunner> build_agentic_runner(const args::ParsedArgs& args, const Settings& settings);

// Logs the project, environment, collection and store a run writes, and warns when the store
// recorded in the home's env file lies outside that home.
void log_target(const Settings& settings, const system::KestoSystem& system, const std::string& collection);

// Ingests the documents (`replacing`: each may be stored already and replaces its stored chunks,
// RagPipeline::ingest_replacing) and logs it. 1 with a warning when there is none, else 0.
// Errors of the pipeline pass out.
int ingest_docs(RagPipeline& pipeline, const std::vector<Document>& docs, const std::string& label,
                bool replacing = false);

// Deletes every chunk of the documents from the pipeline's chunks; the count of ids given.
// NotImplementedError when the pipeline cannot delete documents.
std::int64_t delete_docs(RagPipeline& pipeline, const std::vector<std::string>& ids);

// Deletes the stale documents that `docs` does not bring back; those it brings back keep their
// old chunks until their new ones replace them in one transaction, so a reader never finds a
// changed document missing. The count of stale ids given, as delete_docs counts.
std::int64_t delete_unless_replaced(RagPipeline& pipeline, const std::vector<std::string>& stale,
                                    const std::vector<Document>& docs);

// The ids of `stale` that an earlier run recorded, in order: a file new to this run has nothing
// stored, so it is neither pruned nor counted as pruned.
std::vector<std::string> recorded_only(const std::vector<std::string>& stale,
                                       const std::function<bool(const std::string&)>& recorded);

// A filter admitting what both admit; `first` alone when `second` is empty.
ingestion::PathFilter both(ingestion::PathFilter first, ingestion::PathFilter second);

// Removes a file from the manifest to be saved, so the next run reads it again. A path outside
// `source` changes nothing.
void forget(Value& manifest, const std::filesystem::path& path, const std::filesystem::path& source);

// An incremental or full run that found no file to read while its manifest still names
// documents would remove every one of them: most often the folder is the wrong one, or is
// empty for a moment. True (logged as an error) when such a run must stop, that is when it
// found no file, would remove some and the operator did not confirm it with --yes.
bool refuses_to_empty(const std::string& label, const std::filesystem::path& source, std::size_t total_files,
                      std::size_t removed, bool yes);

}  // namespace kesto::cli::ingest
