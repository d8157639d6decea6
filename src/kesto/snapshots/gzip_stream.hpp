#pragma once

// gzip compression and decompression in pieces, so that a payload of any size passes through
// with no more than a buffer of it held at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kesto::snapshots {

// Where bytes are handed in order as they are made. An exception it throws ends the work that
// feeds it and reaches that work's caller.
using ByteSink = std::function<void(std::string_view)>;

// How a member's header is written.
enum class GzipHeader {
  // zlib's default header: no time, no name.
  plain,
  // The time of writing and the operating system "unknown"; no name.
  stamped,
};

// One gzip member at DEFLATE level 9 written in pieces. The input is cut into blocks of 128 KiB
// compressed on `threads` threads (0: one per core this process may use; 1: the caller's
// alone), each primed with the 32 KiB before it and joined into the member's one DEFLATE
// stream; the compressed bytes go to `out` in order, on the caller's thread, as the blocks are
// done, and finish() writes the rest and the trailer. At most two blocks per thread are held
// at once. The bytes depend on the input alone, never on the threads. Throws RuntimeError when
// the compressor fails. Not thread safe; `out` must outlive it.
class GzipMemberWriter {
 public:
  GzipMemberWriter(const ByteSink& out, GzipHeader header, std::size_t threads = 0);
  ~GzipMemberWriter();
  GzipMemberWriter(const GzipMemberWriter&) = delete;
  GzipMemberWriter& operator=(const GzipMemberWriter&) = delete;

  void write(std::string_view data);
  // Ends the member; nothing may be written after it.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One complete member of `data`, as GzipMemberWriter writes it.
std::string gzip_member(std::string_view data, GzipHeader header, std::size_t threads = 0);

// Decompresses a run of consecutive gzip members fed in pieces of any size, handing the content
// to `out` as it comes. Errors are ValueError "<subject> is not gzip data" (the first two bytes
// are no gzip magic, or there are fewer, an empty run included), "<subject> is not valid gzip
// data" and, from finish(), "<subject> is truncated" for a run that stops inside a member.
// Checks each member's CRC and length. Not thread safe; `out` must outlive it.
class GzipReader {
 public:
  // With `zeros_after`, NUL bytes after the last member are taken as padding (writers that pad
  // their output to whole blocks leave them) and skipped; anything else after them is not
  // valid gzip data.
  GzipReader(const ByteSink& out, std::string subject, bool zeros_after = false);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  void feed(std::string_view compressed);
  // Checks that the run ended at the end of a member.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Feeds the file at `path` to `reader` in pieces and finishes it. Throws OSError when the file
// cannot be read, and the reader's errors.
void gunzip_file(const std::filesystem::path& path, GzipReader& reader);

}  // namespace kesto::snapshots
