#pragma once

// What the staging walk made of each source file, kept so that a run over an unchanged source
// converts nothing: per source file its status (size, modification and change times in
// nanoseconds, inode), the SHA-256 of its bytes and the outcome of its conversion (ok,
// confidence, warnings, the SHA-256 of the Markdown written); per staged file its status and
// the SHA-256 it holds; and the settings that change what the converter writes (its revision
// and the conversion limits), so that a change of those converts everything again.
//
// The record is a text file beside the staging manifest,
// <staging root>/<project>/<axis>.<key>.converted, replaced atomically; it is read on every run,
// so it is lines of tab-separated fields rather than JSON, which takes several times longer to
// read for a large tree:
//   kesto conversion record 1
//   settings<TAB><conversion_settings()>
//   taken<TAB><wall clock ns before the run that wrote it took any status>
//   S<TAB><source rel><TAB><size><TAB><mtime ns><TAB><ctime ns><TAB><inode><TAB><sha256><TAB>
//     <ok 1|0><TAB><confidence><TAB><md sha256 or -><TAB><warning>...   (one line)
//   T<TAB><staged rel><TAB><size><TAB><mtime ns><TAB><ctime ns><TAB><inode><TAB><sha256>
//   end
// Texts escape "\", tab, line feed and carriage return as \\, \t, \n and \r. A record that is
// missing, unreadable, cut short (no "end"), of another version or taken under other settings
// reads as empty: every file is converted, as on a first run.
//
// Every status in a record was seen by the run that wrote it, after its `taken` moment. A status
// is trusted only when the file's last change came well before that moment (racy_margin_ns): a
// file changed again within the same timestamp tick keeps its times, so for a status taken that
// early only the digest decides. Plain values; not shared between threads.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesto::preingest {

// Raise when a change of the conversion changes the Markdown it writes for the same source.
inline constexpr int CONVERTER_REVISION = 1;
inline constexpr int CONVERSION_RECORD_VERSION = 1;
// How long after a file's last change its status must have been taken to be trusted: more than
// the timestamp tick of the file system that holds it. File systems known to keep nanosecond
// times (ext4, XFS, Btrfs, tmpfs, overlayfs, F2FS, ZFS) stamp with the kernel's coarse clock, one
// scheduler tick of at most 10 ms behind; any other may round to seconds (FAT to two), or be
// stamped by another machine's clock (NFS).
inline constexpr std::int64_t FINE_RACY_MARGIN_NS = 100'000'000;
inline constexpr std::int64_t RACY_MARGIN_NS = 2'000'000'000;

// The margin for files of the file system that holds `path`: FINE_RACY_MARGIN_NS for one of the
// file systems named above, RACY_MARGIN_NS for any other or when it cannot be told.
std::int64_t racy_margin_ns(const std::filesystem::path& path);

// A file's status as the record keeps it.
struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t ino = 0;

  // Whether `now` shows the same file: same size, times and inode.
  bool same_as(const FileStamp& now) const;
  // Whether a status taken after `taken_ns` is late enough after the file's last change (by
  // `margin_ns`, see racy_margin_ns) that an unchanged status means unchanged content.
  bool trusted(std::int64_t taken_ns, std::int64_t margin_ns) const;
};

FileStamp stamp_of(const struct stat& st);

// A status as the line-based records that keep them write it: four fields, each after a tab
// (size, modification and change times in ns, inode).
void put_stamp_fields(std::string& out, const FileStamp& stamp);
// The status in the four fields of `fields` from `first` on; none when they are missing or one
// is no such number.
std::optional<FileStamp> take_stamp_fields(const std::vector<std::string_view>& fields, std::size_t first);

// The wall clock in nanoseconds since the epoch.
std::int64_t wall_clock_ns();

struct SourceRecord {
  FileStamp stamp;
  std::string sha256;  // of the source's bytes
  bool ok = false;
  double confidence = 0.0;
  std::vector<std::string> warnings;
  // The SHA-256 of the Markdown written to its staged file; empty when it writes none.
  std::string md_sha256;
};

struct StagedRecord {
  FileStamp stamp;
  std::string sha256;
};

struct ConversionRecord {
  // The wall clock (ns) before the run that took the record took any status.
  std::int64_t taken_ns = 0;
  // By the source's path relative to the source folder, "/"-separated.
  std::unordered_map<std::string, SourceRecord> sources;
  // By the staged file's path relative to the staging folder, "/"-separated.
  std::unordered_map<std::string, StagedRecord> staged;
};

// <staging root>/<project>/<axis>.<key>.converted; creates nothing. `staging` as in
// staging_manifest_path.
std::filesystem::path conversion_record_path(const std::string& project, const std::string& axis,
                                             const std::string& key,
                                             const std::optional<std::string>& staging = std::nullopt);

// The settings of this moment that the record must have been taken under: the converter's
// revision and the conversion limits (see document_tools::conversion_limits), as one text.
std::string conversion_settings();

// The record at `path` when it was taken under `settings`; empty otherwise (missing: silently;
// unreadable, cut short or of a wrong shape: with a warning on "kesto"). Never throws.
ConversionRecord load_conversion_record(const std::filesystem::path& path, const std::string& settings);

// Replaces the record at `path` (temp sibling, flushed, renamed; parent created). Errors reach
// the caller.
void save_conversion_record(const std::filesystem::path& path, const ConversionRecord& record,
                            const std::string& settings);

}  // namespace kesto::preingest
