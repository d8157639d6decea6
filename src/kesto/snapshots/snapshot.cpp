#include "kesto/snapshots/snapshot.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/kill_point.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/snapshots/dir_archive.hpp"
#include "kesto/snapshots/zone_payload.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::snapshots {

namespace {

const Logger& logger() {
  static const Logger log = get_logger("kesto.snapshot");
  return log;
}

Settings load(const SnapshotSeam& seam) {
  return seam.settings ? seam.settings() : load_settings(seam.overrides);
}

std::vector<std::string> zone_list(const std::vector<std::string>& zones) {
  if (!zones.empty()) return zones;
  return std::vector<std::string>(ALL_ZONES.begin(), ALL_ZONES.end());
}

std::unique_ptr<BlobContainer> open(const SnapshotSeam& seam, const SnapshotConfig& config) {
  auto container = seam.open(config);
  if (!container) throw RuntimeError("no blob container was opened");
  return container;
}

// Whether a manifest entry describes nothing: absent, null or an empty object.
bool describes_nothing(const std::optional<PayloadDescription>& d) {
  return !d || (d->sha.empty() && d->bytes == 0 && d->created.empty());
}

// Whether the entry describes exactly the payload whose digest and size `got` gives.
bool describes(const std::optional<PayloadDescription>& d, const PayloadDescription& got) {
  return !describes_nothing(d) && d->sha == got.sha && d->bytes == got.bytes;
}

bool same_payload(const PayloadDescription& a, const PayloadDescription& b) {
  return a.sha == b.sha && a.bytes == b.bytes;
}

// Whether the downloaded payload is the one the manifest's current entry describes; true when
// the manifest describes none.
bool matches(const Manifest& manifest, const PayloadDescription& payload) {
  return describes_nothing(manifest.current) || describes(manifest.current, payload);
}

// Whether a zone's current blob may be restored: the version its manifest names as current, or,
// while a rollback was cut off between its blob steps, the version the manifest still names as
// previous; both are whole versions the manifest vouches for.
bool restorable(const Manifest& manifest, const PayloadDescription& payload) {
  return matches(manifest, payload) || describes(manifest.previous, payload);
}

// Whether the settings' project is in the registry of their store directory.
bool registered_here(const Settings& settings) {
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  return registry.get(settings.project) != nullptr;
}

// Hands a payload to the sink it is given, piece by piece; false, having handed nothing, when
// there is no payload after all.
using PayloadProducer = std::function<bool(const ByteSink&)>;

// One rotation: the old manifest is read and parsed first, so a manifest that cannot be read
// stops the backup before any blob moves. The new payload is then staged, which nothing a
// reader sees changes; only once it is whole does the old current become previous, by the
// service's own copy (no download), then the new current is committed, and the new manifest
// goes up last. Returns the new current's description; none, with no blob changed, when the
// producer had no payload.
//
// `cut` names the rotation in the kill points between its blob steps ("<cut>:staged",
// "<cut>:previous-copied", "<cut>:current-committed"), at which a test stops the process.
std::optional<PayloadDescription> rotate_in(BlobContainer& container, const BlobNames& names,
                                            const PayloadProducer& produce, const std::string& cut) {
  const Manifest old_manifest = parse_manifest(container.get(names.manifest));
  std::unique_ptr<BlobWriter> upload = container.upload(names.current);
  digest::Sha256Stream sha;
  std::size_t bytes = 0;
  const ByteSink staged = [&](std::string_view piece) {
    sha.update(piece);
    bytes += piece.size();
    upload->write(piece);
  };
  if (!produce(staged)) return std::nullopt;
  kill_point(cut + ":staged");
  container.copy(names.current, names.previous);
  kill_point(cut + ":previous-copied");
  upload->commit();
  kill_point(cut + ":current-committed");
  Manifest next;
  next.current = describe_payload(sha.hex(), bytes);
  next.previous = old_manifest.current;
  container.put(names.manifest, render_manifest(next));
  return next.current;
}

// A copy between two of the zone's blobs that must exist: the rollback read the source a moment
// ago, so a missing one means another process is changing the zone.
void copy_held(BlobContainer& container, const std::string& zone, const std::string& from, const std::string& to) {
  if (!container.copy(from, to)) {
    throw RuntimeError("zone " + quote(zone) + " lost its blob " + quote(from) + " during the rollback");
  }
}

// A file of its own beside `near` for a download, removed when the object goes. Where the
// parent gives no room (a store that is a mount point of its own), the file goes inside `near`,
// which the restore replaces with everything in it.
class DownloadFile {
 public:
  explicit DownloadFile(const std::filesystem::path& near) {
    const std::string name = "." + near.filename().string() + ".download-XXXXXX";
    for (const std::filesystem::path& dir : {near.parent_path(), near}) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      std::string pattern = (dir / name).string();
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      int fd = ::mkstemp(buffer.data());
      if (fd < 0) continue;
      ::close(fd);
      path_ = buffer.data();
      return;
    }
    throw std::filesystem::filesystem_error("Cannot create a file for the download", near,
                                            std::error_code(errno, std::generic_category()));
  }
  ~DownloadFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The digest and size of a file, read in pieces.
PayloadDescription describe_file(const std::filesystem::path& path) {
  digest::FileDigest file;
  try {
    file = digest::file_digest(path);
  } catch (const OSError&) {
    throw OSError("Cannot read the downloaded snapshot " + path.string());
  }
  return PayloadDescription{std::move(file.hex), static_cast<std::size_t>(file.bytes), ""};
}

bool backup_whole(const SnapshotConfig& config, const SnapshotSeam& seam) {
  const std::filesystem::path store = zone_persist_dir(seam.overrides);
  std::error_code ec;
  if (!std::filesystem::exists(store, ec)) return false;
  try {
    auto container = open(seam, config);
    const BlobNames names = whole_blob_names(config);
    // The archive goes straight into the upload: no more of it is held than a few members and
    // one block, whatever the store's size. The vector maps stay out: the engine writes them
    // again from the tables after a restore.
    const std::optional<PayloadDescription> archive = rotate_in(
        *container, names,
        [&](const ByteSink& sink) { return dump_dir_to(store, sink, {stores::vectordb::kVectorMapsDirName}); },
        "snapshot:whole");
    if (!archive) throw OSError("the store directory " + store.string() + " went away during the backup");
    logger().info("snapshot(whole): backed up /data (%d bytes) \u2192 %s", archive->bytes, names.current);
    return true;
  } catch (const std::exception& e) {
    logger().error("snapshot(whole): backup failed (%s) \u2014 local state unaffected.", e);
    return false;
  }
}

bool restore_whole(const SnapshotConfig& config, const SnapshotSeam& seam) {
  try {
    auto container = open(seam, config);
    const BlobNames names = whole_blob_names(config);
    const std::filesystem::path store = zone_persist_dir(seam.overrides);
    // The archive streams to the disk beside the store, is checked against its manifest, and
    // only then extracted, so a damaged download never touches the store.
    DownloadFile archive(store);
    if (!container->download(names.current, archive.path())) {
      logger().info("snapshot(whole): no snapshot at %s \u2014 starting empty.", names.current);
      return false;
    }
    const Manifest manifest = parse_manifest(container->get(names.manifest));
    const PayloadDescription got = describe_file(archive.path());
    if (!matches(manifest, got)) {
      logger().error("snapshot(whole): integrity mismatch \u2014 refusing restore.");
      return false;
    }
    load_dir_file(store, archive.path());
    // Maps are derived from the database they were written beside; an archive that carries
    // some (made by hand) is not taken at its word.
    std::error_code removed;
    std::filesystem::remove_all(store / stores::vectordb::kVectorMapsDirName, removed);
    logger().info("snapshot(whole): restored /data (%d bytes)", got.bytes);
    return true;
  } catch (const std::exception& e) {
    logger().error("snapshot(whole): restore failed (%s) \u2014 starting with local state.", e);
    return false;
  }
}

}  // namespace

bool backup(const std::vector<std::string>& zones, const std::optional<SnapshotConfig>& config) {
  return backup(zones, config, SnapshotSeam{});
}

bool backup(const std::vector<std::string>& zones, const std::optional<SnapshotConfig>& given,
            const SnapshotSeam& seam) {
  const SnapshotConfig config = given ? *given : SnapshotConfig::from_env(seam.overrides);
  if (!config.enabled) return false;
  if (config.mode == "whole") return backup_whole(config, seam);
  try {
    const Settings settings = load(seam);
    auto container = open(seam, config);
    bool ok = true;
    // The other pipeline keeps its chunks in tables no zone covers: said once for the run, and
    // the zones it can cover (graph, registry) are still backed up.
    const bool vectors_uncovered = settings.pipeline == "llamaindex";
    if (vectors_uncovered) {
      std::vector<std::string> skipped;
      for (const std::string& zone : zone_list(zones)) {
        if (is_vector_zone(zone)) skipped.push_back(zone);
      }
      if (!skipped.empty()) {
        logger().error(
            "snapshot: zone %s not backed up: zone snapshots hold the default pipeline's collections, not those of "
            "KESTO_PIPELINE=llamaindex (use KESTO_SNAPSHOT_MODE=whole).",
            text::join(skipped, ", "));
        ok = false;
      }
    }
    for (const std::string& zone : zone_list(zones)) {
      if (vectors_uncovered && is_vector_zone(zone)) continue;
      try {
        const ZonePayloadSource source(settings, zone);
        if (!source.has_payload()) continue;
        // The payload goes straight into the upload, so no zone is held whole on its way up.
        const std::optional<PayloadDescription> payload = rotate_in(
            *container, zone_blob_names(config, zone), [&source](const ByteSink& sink) { return source.write(sink); },
            "snapshot:" + zone);
        // Emptied since it was looked at: skipped as an empty one is, nothing committed.
        if (!payload) continue;
        logger().info("snapshot: backed up zone %s (%d bytes)", zone, payload->bytes);
      } catch (const std::exception& e) {
        logger().error("snapshot: backup of zone %s failed: %s", zone, e);
        ok = false;
      }
    }
    return ok;
  } catch (const std::exception& e) {
    logger().error("snapshot: backup failed (%s) \u2014 local state unaffected.", e);
    return false;
  }
}

bool restore(const std::vector<std::string>& zones, const std::optional<SnapshotConfig>& config) {
  return restore(zones, config, SnapshotSeam{});
}

bool restore(const std::vector<std::string>& zones, const std::optional<SnapshotConfig>& given,
             const SnapshotSeam& seam) {
  const SnapshotConfig config = given ? *given : SnapshotConfig::from_env(seam.overrides);
  if (!config.enabled) return false;
  if (config.mode == "whole") return restore_whole(config, seam);
  try {
    const Settings settings = load(seam);
    auto container = open(seam, config);
    bool applied = false;
    for (const std::string& zone : zone_list(zones)) {
      try {
        const BlobNames names = zone_blob_names(config, zone);
        // Every other zone is filed under the project's id, which only the registry gives: without
        // it they would land under an id that nothing reads, so they stay as they are.
        if (zone != META_ZONE && !registered_here(settings)) {
          logger().error(
              "snapshot: zone %s not restored: project %s is not in the registry of this store (the meta zone was "
              "not restored), so its data would be filed under an id that nothing reads.",
              zone, settings.project);
          continue;
        }
        const Manifest manifest = parse_manifest(container->get(names.manifest));
        // The payload streams to the disk, is checked there, and is applied from the file.
        DownloadFile payload(settings.persist_dir);
        if (!container->download(names.current, payload.path())) continue;
        PayloadDescription got = describe_file(payload.path());
        // The registry decides where every other zone lands, so it must carry its digest.
        if (zone == META_ZONE && !(manifest.current && !manifest.current->sha.empty())) {
          logger().error("snapshot: zone meta has no manifest, so its registry cannot be checked \u2014 skipping.");
          continue;
        }
        std::filesystem::path chosen = payload.path();
        DownloadFile older(settings.persist_dir);
        if (!restorable(manifest, got)) {
          // A backup stopped after its new current went up and before its manifest did: the
          // version the manifest names is the one it moved to previous, whole and checked.
          std::optional<PayloadDescription> kept;
          if (container->download(names.previous, older.path())) kept = describe_file(older.path());
          if (!kept || !describes(manifest.current, *kept)) {
            logger().error("snapshot: integrity mismatch for zone %s \u2014 skipping.", zone);
            continue;
          }
          logger().warning(
              "snapshot: zone %s holds a backup that did not finish; restoring the version its manifest names.", zone);
          chosen = older.path();
          got = *kept;
        }
        apply_zone_payload_file(settings, zone, chosen);
        applied = true;
        logger().info("snapshot: restored zone %s (%d bytes)", zone, got.bytes);
      } catch (const std::exception& e) {
        logger().error("snapshot: restore of zone %s failed: %s", zone, e);
      }
    }
    return applied;
  } catch (const std::exception& e) {
    logger().error("snapshot: restore failed (%s) \u2014 starting with local state.", e);
    return false;
  }
}

bool rollback(const std::string& zone, const std::optional<SnapshotConfig>& config) {
  return rollback(zone, config, SnapshotSeam{});
}

bool rollback(const std::string& zone, const std::optional<SnapshotConfig>& given, const SnapshotSeam& seam) {
  const SnapshotConfig config = given ? *given : SnapshotConfig::from_env(seam.overrides);
  if (!config.enabled) throw RuntimeError("snapshots disabled (KESTO_SNAPSHOT_ENABLED not set)");
  const Settings settings = load(seam);
  auto container = open(seam, config);
  const BlobNames names = zone_blob_names(config, zone);
  // Both versions stream to files and are described there; the one applied is read from its file.
  DownloadFile previous_file(settings.persist_dir);
  if (!container->download(names.previous, previous_file.path())) {
    throw RuntimeError("zone " + quote(zone) + " has no previous version to roll back to");
  }
  const PayloadDescription previous = describe_file(previous_file.path());
  DownloadFile current_file(settings.persist_dir);
  std::optional<PayloadDescription> current;
  if (container->download(names.current, current_file.path())) current = describe_file(current_file.path());
  // Read before anything changes: a manifest that cannot be read ends the rollback with store
  // and container untouched.
  const Manifest manifest = parse_manifest(container->get(names.manifest));
  Manifest swapped;
  swapped.current = manifest.previous;
  swapped.previous = manifest.current;

  if (current && !matches(manifest, *current) && describes(manifest.previous, *current)) {
    // A rollback was cut off after previous became current. The version it replaced is either
    // previous already or still set aside; finishing it is what the operator asked for.
    std::optional<PayloadDescription> replaced;
    if (describes(manifest.current, previous)) {
      replaced = previous;
    } else if (DownloadFile aside(settings.persist_dir); container->download(names.set_aside, aside.path())) {
      const PayloadDescription set_aside = describe_file(aside.path());
      if (describes(manifest.current, set_aside)) replaced = set_aside;
    }
    if (!replaced) {
      throw RuntimeError("zone " + quote(zone) +
                         " was left half rolled back and the version it replaced is not in the container; "
                         "back the zone up again before rolling it back");
    }
    apply_zone_payload_file(settings, zone, current_file.path());
    if (!same_payload(*replaced, previous)) copy_held(*container, zone, names.set_aside, names.previous);
    container->put(names.manifest, render_manifest(swapped));
    container->remove(names.set_aside);
    logger().info("snapshot: finished the interrupted rollback of zone %s", zone);
    logger().info("snapshot: rolled back zone %s to previous", zone);
    return true;
  }
  // A version the manifest does not name is what a backup cut off before its manifest leaves;
  // swapping it in would leave a manifest that describes neither blob.
  if (current && !matches(manifest, *current)) {
    throw RuntimeError("zone " + quote(zone) +
                       " holds a current version its manifest does not describe (a backup did not finish); "
                       "back the zone up again before rolling it back");
  }
  if (!describes_nothing(manifest.previous) && !describes(manifest.previous, previous)) {
    throw RuntimeError("zone " + quote(zone) +
                       " holds a previous version its manifest does not describe (a backup did not finish); "
                       "back the zone up again before rolling it back");
  }

  // The order is the contract that a kill between any two steps relies on:
  //   1. the local zone is replaced in one step (one transaction, one rename);
  //   2. the current version is set aside, so that no later step loses it;
  //   3. previous becomes current: the container's current is now the version the manifest
  //      still names as previous, which a restore accepts;
  //   4. the set-aside version becomes previous;
  //   5. the manifest, describing both the other way round, goes up;
  //   6. the set-aside copy goes.
  // After each step the manifest names every version the blobs hold and a restore applies a
  // whole one (the old one before step 3, the new one from then on); a rollback run after a kill
  // between steps 3 and 5 finishes the cut-off one instead of swapping again.
  // Every blob step copies within the container, so no version travels through this process again.
  apply_zone_payload_file(settings, zone, previous_file.path());
  if (current) copy_held(*container, zone, names.current, names.set_aside);
  copy_held(*container, zone, names.previous, names.current);
  if (current) copy_held(*container, zone, names.set_aside, names.previous);
  container->put(names.manifest, render_manifest(swapped));
  if (current) container->remove(names.set_aside);
  logger().info("snapshot: rolled back zone %s to previous", zone);
  return true;
}

namespace {

// Removes the hidden leftovers of the folder `dir` beside it, and its download files inside it
// (see remove_restore_leftovers); the number removed.
std::size_t remove_leftovers_of(const std::filesystem::path& dir) {
  namespace stdfs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  const std::string stem = "." + dir.filename().string() + ".";
  const bool target_exists = stdfs::is_directory(dir, ec);
  auto sweep = [&](const stdfs::path& folder, bool extraction) {
    std::vector<stdfs::path> found;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(stem)) continue;
      const std::string_view rest = std::string_view(name).substr(stem.size());
      const bool download = rest.starts_with("download-");
      const bool staged = extraction && target_exists && (rest.starts_with("load-") || rest.starts_with("old-"));
      if (download || staged) found.push_back(it->path());
    }
    ec.clear();
    for (const auto& path : found) {
      std::error_code gone;
      if (stdfs::remove_all(path, gone) > 0 && !gone) ++removed;
    }
  };
  sweep(dir.parent_path(), true);
  if (target_exists) sweep(dir, false);
  return removed;
}

}  // namespace

std::size_t remove_restore_leftovers(const std::filesystem::path& store, const std::filesystem::path& graph_base) {
  std::size_t removed = 0;
  try {
    removed += remove_leftovers_of(store);
    std::error_code ec;
    std::vector<std::filesystem::path> projects;
    for (std::filesystem::directory_iterator it(graph_base, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(".")) projects.push_back(it->path());
    }
    for (const auto& project : projects) removed += remove_leftovers_of(project);
  } catch (const std::exception& e) {
    logger().warning("snapshot: leftovers of an interrupted restore not removed (%s)", e);
  }
  if (removed > 0) logger().info("snapshot: removed %d leftover(s) of an interrupted restore", removed);
  return removed;
}

}  // namespace kesto::snapshots
