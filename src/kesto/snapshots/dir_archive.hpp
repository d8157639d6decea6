#pragma once

// A directory as one gzip-compressed pax tar archive and back: the graph zone's payload and
// the whole-store archive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "kesto/core/errors.hpp"
#include "kesto/snapshots/gzip_stream.hpp"

namespace kesto::snapshots {

// A member of an archive was refused, or the bytes are not a gzip-compressed tar archive.
KESTO_ERROR_KIND(ArchiveError, ValueError);

// Empty bytes when `dir` does not exist; else the directory under "." and everything beneath
// it under "./<relative path>", each directory's entries in sorted name order, links stored as
// links, gzip level 9. The gzip stream is a run of consecutive members, each of a few MiB of
// the tar, compressed on several threads at once; every gzip reader (tar -xz included) reads
// the run as one stream.
std::string dump_dir(const std::filesystem::path& dir);

// The bytes dump_dir would return, handed to `out` in order as they are made, so that no more
// than a few members are held at once whatever the directory's size. False, with `out` never
// called, when `dir` does not exist. An exception from `out` ends the dump and is rethrown.
// The entries of `dir` named in `leave_out` (derived data that is made again where it is
// missing) are left out with everything beneath them.
bool dump_dir_to(const std::filesystem::path& dir, const ByteSink& out, const std::set<std::string>& leave_out = {});

// Replaces `dir` with the archive's content. Every member is checked before anything is
// written (no absolute name, no ".." out of the directory,
// no link whose target is absolute or leads out, no device, FIFO or socket); modes are masked
// and owners never applied. The archive is extracted into a temporary sibling that replaces
// `dir` only when the whole archive was good, in one exchange of the two names where the file
// system offers it (so a kill never leaves the name empty): on any error `dir` is left as it was and
// ArchiveError (or the file system's error) is thrown.
// A directory that is a mount point, or whose parent gives no room for a sibling, is replaced
// as load_dir_in_place does.
//
// `checks` bound what is extracted and judge it before it replaces anything: an archive whose
// files together pass max_bytes is refused as it is extracted, and `verify` (when given) is
// called with the extracted tree before the swap; an exception from it leaves `dir` as it was.
struct ExtractChecks {
  // 0: no bound.
  std::uintmax_t max_bytes = 0;
  std::function<void(const std::filesystem::path& extracted)> verify;
};
void load_dir(const std::filesystem::path& dir, std::string_view raw, const ExtractChecks& checks = {});
// As load_dir, for an archive in the file `archive`, read from the disk in pieces.
void load_dir_file(const std::filesystem::path& dir, const std::filesystem::path& archive,
                   const ExtractChecks& checks = {});

// As load_dir, with the same checks, for a directory that cannot be swapped whole: the archive
// is extracted into a hidden directory inside `dir` (created with missing parents), then the
// old entries move aside and the new ones up, one rename each. A failure before the moves
// leaves `dir` as it was; a failed move puts back what had moved.
void load_dir_in_place(const std::filesystem::path& dir, std::string_view raw);

}  // namespace kesto::snapshots
