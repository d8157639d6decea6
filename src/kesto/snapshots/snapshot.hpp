#pragma once

// Backup, restore and single-zone rollback of the store's zones in one blob container, and the
// whole-store mode that archives the entire store directory instead.
//
// Each zone keeps two versions, current and previous, and a manifest describing both. A backup
// reads and parses the old manifest before it moves anything, treats only a missing blob as
// absent (any other download failure ends that zone with nothing rotated), and uploads the new
// manifest last, so that current and manifest agree only when the zone's backup completed; a
// restore refuses a current that its manifest does not describe.
//
// No payload is held whole in memory on its way: a backup writes it straight into a staged
// upload while its digest is taken, and a restore or a rollback downloads each version into a
// hidden file beside the store directory (removed afterwards), checks it there and applies it
// from the file. Only a vector zone's rows are held, for the one transaction that replaces them.
//
// Nothing happens unless the configuration is enabled. Configuration (when none is given) and
// settings are read afresh at every call, and every call opens its own container. Log messages
// go to the logger "kesto.snapshot". All calls block the calling thread; none takes a lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/config.hpp"
#include "kesto/snapshots/blob_store.hpp"
#include "kesto/snapshots/snapshot_config.hpp"

namespace kesto::snapshots {

// Opens the container of a configuration; open_container outside tests.
using ContainerFactory = std::function<std::unique_ptr<BlobContainer>(const SnapshotConfig&)>;

// What an operation works with besides its configuration: how it opens the container and how
// it loads the process settings (load_settings unless set).
struct SnapshotSeam {
  ContainerFactory open = open_container;
  std::function<Settings()> settings = {};
  // A front end's scope flags: they reach the configuration read when none is given
  // (SnapshotConfig::from_env), the settings loaded when `settings` is unset, and the store
  // directory of whole mode.
  SettingsOverrides overrides;
};

// Backs up the zones (none or an empty list: meta, specs, bugs, devops, code, graph, in that
// order) of the settings' project and environment; in whole mode the whole store directory,
// whatever the zones. An empty meta or graph payload is skipped without touching its blobs.
// Returns true when every zone was backed up or skipped; false when snapshots are off (nothing
// logged), when a zone failed (logged, the other zones go on) or when the operation failed as a
// whole (logged). Never throws once the configuration is built.
bool backup(const std::vector<std::string>& zones = {}, const std::optional<SnapshotConfig>& config = std::nullopt);
bool backup(const std::vector<std::string>& zones, const std::optional<SnapshotConfig>& config,
            const SnapshotSeam& seam);

// Applies the stored current version of each zone, in the order given (no reordering), to the
// local store; a zone without a current blob is skipped silently, one whose current is neither
// of the versions its manifest describes is skipped with an error logged and keeps its local
// content (a current matching the manifest's previous entry is what a rollback cut off between
// its blob steps leaves, and is applied); so is a meta zone whose manifest gives no digest, or
// whose registry fails check_meta. Whole mode
// restores the whole store directory. Returns true when at least one zone was applied. Never
// throws once the configuration is built.
bool restore(const std::vector<std::string>& zones = {}, const std::optional<SnapshotConfig>& config = std::nullopt);
bool restore(const std::vector<std::string>& zones, const std::optional<SnapshotConfig>& config,
             const SnapshotSeam& seam);

// Makes the zone's previous version current, locally and in the container, keeping the
// replaced current as previous, so a second rollback undoes the first. Works on the zone blobs
// whatever the mode. The local zone is replaced in one step, and the blob steps are ordered so
// that a process killed between any two of them leaves a container whose manifest describes
// every version its blobs hold and from which restore applies a whole version (the old or the
// new); the replaced version is kept meanwhile in the zone's "rollback.<ext>" blob, which a
// completed rollback removes. A rollback run after one that was cut off finishes it (the zone
// ends at the version the first one was rolling back to) instead of swapping again.
// Returns true; throws RuntimeError "snapshots disabled (KESTO_SNAPSHOT_ENABLED not set)",
// RuntimeError "zone '<zone>' has no previous version to roll back to", RuntimeError when a
// blob holds a version the manifest does not describe (a backup cut off before its manifest),
// and every error of the container, the manifest or the payload. A failure before the local
// store is touched leaves store and container as they were.
bool rollback(const std::string& zone, const std::optional<SnapshotConfig>& config = std::nullopt);
bool rollback(const std::string& zone, const std::optional<SnapshotConfig>& config, const SnapshotSeam& seam);

// What a restore stopped midway (a kill, a lost container) leaves beside the folders it
// replaces: the hidden download files beside or inside `store` (".<name>.download-*"), and the
// hidden extraction folders (".<name>.load-*") beside the store and beside each project folder
// of `graph_base`, of which the folder they were meant for exists again; beside such a folder
// also what an interrupted swap set aside (".<name>.old-*"). Each is removed, and the number of
// removed entries returned. Never throws; an entry that cannot be removed stays.
std::size_t remove_restore_leftovers(const std::filesystem::path& store, const std::filesystem::path& graph_base);

}  // namespace kesto::snapshots
