#pragma once

// The handlers of kesto-admin's subcommands and what they share. Each handler takes the parsed
// arguments and returns the process's exit code (see admin_cli.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/cli_args.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/models.hpp"

namespace kesto::admin {

// The one logger of the tool.
Logger admin_logger();

// A text argument, or no value when it was not given (or the subcommand has no such field).
std::optional<std::string> text_arg(const args::ParsedArgs& args, const std::string& dest);
// A switch; false when not given.
bool flag_arg(const args::ParsedArgs& args, const std::string& dest);

// Asks the operator `prompt` (written without a line end) when standard input is a terminal and
// reads one line: true for "y" or "yes" in any case with blanks around; true without asking when
// standard input is no terminal. Throws EOFError at the end of input.
bool confirmed(const std::string& prompt);
KESTO_ERROR_KIND(EOFError, Error);

// When neither the process environment nor an env file names KESTO_PROJECT, logs which project
// and environment the command took by default and how to pick another: a command that works on
// "the" project must not leave the operator guessing which one that was.
void note_default_project(const Settings& settings);

// Takes the write lock of `project` in the settings' store for the rest of the command (see
// system/write_lock.hpp), waiting for another writer with a line saying what it waits for.
void hold_write_lock(const Settings& settings, const std::string& project, const args::ParsedArgs& args);

// Drops the vector table of a collection from the store's table database when it exists.
void drop_collection(const Settings& settings, const std::string& collection);

// What the prose collection of `axis` stores that no folder holds (see agent_documents.cpp): the documents
// whose ids neither a manifest of the collection records nor `planned` (the documents read from
// its folders now) brings, rebuilt from their stored chunks (text and metadata), in storage
// order; and how many stored documents the folders do account for.
struct StoredOnly {
  std::vector<Document> documents;
  std::size_t from_folders = 0;
};
StoredOnly documents_no_folder_holds(const Settings& settings, Axis axis, const std::string& collection,
                                     const std::vector<Document>& planned);

// The text of a document from its chunks in order, each overlap with the chunk before taken once.
std::string text_of_chunks(const std::vector<std::string>& pieces);

// Removes the file or folder with everything in it, going on past what cannot be removed.
void remove_tree(const std::filesystem::path& path);

// How a snapshot backup of some zones ended.
enum class BackupOutcome { done, disabled, failed };

// The snapshot layer's backup and single-zone rollback as the zone commands call them: a backup
// tells snapshots that are off from a backup that failed; a rollback throws the snapshot
// layer's error with its reason. Both work on the project and environment of the scope flags in
// `scope` (by settings field), else of the settings.
BackupOutcome backup_zones(const std::vector<std::string>& zones, const SettingsOverrides& scope = {});
void rollback_zone(const std::string& zone, const SettingsOverrides& scope = {});

// The line flush prints: the zones cleared and, unless the backup was done, why only the live
// store was cleared.
std::string flush_summary(const std::string& project, const std::string& environment,
                          const std::vector<std::string>& zones, BackupOutcome outcome);

int cmd_drop(const args::ParsedArgs& args);
int cmd_flush(const args::ParsedArgs& args);
int cmd_reset(const args::ParsedArgs& args);
int cmd_rollback(const args::ParsedArgs& args);
int cmd_list(const args::ParsedArgs& args);
int cmd_rename(const args::ParsedArgs& args);
int cmd_show(const args::ParsedArgs& args);
int cmd_seed_help(const args::ParsedArgs& args);
int cmd_new_spec(const args::ParsedArgs& args);
int cmd_list_models(const args::ParsedArgs& args);
int cmd_test_runtime(const args::ParsedArgs& args);
int cmd_graph_check(const args::ParsedArgs& args);
int cmd_promote_memory(const args::ParsedArgs& args);
int cmd_rebuild_graph(const args::ParsedArgs& args);
int cmd_reindex(const args::ParsedArgs& args);

}  // namespace kesto::admin
