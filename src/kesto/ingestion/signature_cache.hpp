#pragma once

// The content signatures of a folder's files by file status, kept beside the folder record so
// that a run over an unchanged folder reads none of its files: per file its status (size,
// modification and change times in nanoseconds, inode), taken from the descriptor its content
// was then read through, and the signature of that content.
//
// It is a derived file that only saves time: "<record file less .json>.signatures" in the store
// directory, lines of tab-separated fields, replaced atomically (not flushed: a cut-short file
// reads as empty):
//   kesto signature cache 1
//   taken<TAB><wall clock ns before the run that wrote it took any status>
//   F<TAB><relative path><TAB><size><TAB><mtime ns><TAB><ctime ns><TAB><inode><TAB><signature>
//   end
// Relative paths escape "\", tab, line feed and carriage return as \\, \t, \n and \r. A cache
// that is missing, a link, unreadable, cut short, of another version or of a wrong shape reads as
// empty, silently: every file is read again. A status is trusted only when the file's last change
// lies more than the file system's timestamp tick before `taken` (preingest::FileStamp::trusted);
// a file changed again within that tick may keep its status, so for it the content decides. A
// home copied elsewhere holds other inodes and change times, so its cache simply misses.
//
// Plain values; a caller that reads and writes a cache holds the lock of its folder record.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "kesto/preingest/conversion_record.hpp"

namespace kesto::ingestion {

struct CachedSignature {
  preingest::FileStamp stamp;
  std::string signature;
};

struct SignatureCache {
  // The wall clock (ns) before the run that wrote the cache took any status.
  std::int64_t taken_ns = 0;
  // By the file's path relative to the folder, "/"-separated.
  std::unordered_map<std::string, CachedSignature> files;
};

// The cache kept beside the folder record at `record_file`.
std::filesystem::path signature_cache_file(const std::filesystem::path& record_file);

// The cache at `path`; empty when it is missing or unusable (see above). Never throws.
SignatureCache load_signature_cache(const std::filesystem::path& path);

// Replaces the cache at `path` (temp sibling, renamed, not flushed). Throws OSError kinds.
void save_signature_cache(const std::filesystem::path& path, const SignatureCache& cache);

// Removes the cache beside the folder record at `record_file`, if any; errors are ignored.
void remove_signature_cache(const std::filesystem::path& record_file) noexcept;

}  // namespace kesto::ingestion
