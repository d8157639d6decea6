#pragma once

// File helpers shared by every subsystem: whole-file reads, the one atomic write that every
// state file, env file and record goes through, and the one lock that guards a state file that
// several processes change.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::fs {

// An open file descriptor, closed with the object; -1 when it holds none.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd` at its current offset, going on after interrupted or short
// writes. Throws OSError kinds naming `what`.
void write_all(int fd, std::string_view bytes, const std::string& what);

// The whole content of a file as bytes. Throws FileNotFoundError, PermissionError or OSError
// (a directory of that name is an OSError).
std::string read_bytes(const std::filesystem::path& path);

// Hands the content of a file to `sink` in pieces of at most 64 KiB, in order, so that a file
// of any size is read in bounded memory. Read errors as read_bytes; an exception of `sink`
// passes out, and the file is closed either way.
void read_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink);
// The same from an open descriptor, from its current offset to its end; errors name `what`.
void read_pieces(int fd, const std::string& what, const std::function<void(std::string_view)>& sink);

// What read_checked refuses besides read errors.
enum class ReadRefusal {
  none,
  // The path's last component is a symbolic link, and links are refused.
  link,
  // What was opened is no regular file (a folder, a device, a FIFO).
  not_regular,
  // The file opened lies outside the folder it had to be in (a component was swapped for a
  // link that leads out).
  outside,
  // The file is larger than the cap (by its size when opened, or by what could be read).
  too_large,
};

struct CheckedRead {
  ReadRefusal refusal = ReadRefusal::none;
  // The size seen: the opened file's size, or for too_large at least cap + 1.
  std::uintmax_t size = 0;
  // The content; empty unless refusal is none.
  std::string bytes;
};

struct ReadCheck {
  // The largest content accepted, in bytes.
  std::uintmax_t max_bytes = 0;
  // Open with O_NOFOLLOW: a path whose last component is a link is refused.
  bool refuse_links = false;
  // When set (resolved through its links), the opened file must lie within this folder.
  std::optional<std::filesystem::path> inside;
};

// A descriptor opened and checked as read_checked does (everything but the read), for a reader
// that goes through the file in pieces. `fd` is open exactly when refusal is none, and closed
// with the object.
struct CheckedOpen {
  ReadRefusal refusal = ReadRefusal::none;
  std::uintmax_t size = 0;
  int fd = -1;

  CheckedOpen() = default;
  CheckedOpen(CheckedOpen&& other) noexcept : refusal(other.refusal), size(other.size), fd(other.fd) { other.fd = -1; }
  CheckedOpen& operator=(CheckedOpen&&) = delete;
  CheckedOpen(const CheckedOpen&) = delete;
  CheckedOpen& operator=(const CheckedOpen&) = delete;
  ~CheckedOpen();
};
CheckedOpen open_checked(const std::filesystem::path& path, const ReadCheck& check);

// Reads a file checking and reading the same thing: the path is opened once, the checks are made
// on the opened descriptor (fstat: a regular file, its size within the cap; its real location,
// from the descriptor, within `inside`) and at most max_bytes + 1 bytes are read from it, so a
// file swapped or grown after the checks can neither be read in its stead nor take more memory.
// Refusals come back in the result; read errors throw as read_bytes does.
CheckedRead read_checked(const std::filesystem::path& path, const ReadCheck& check);

// The whole content of a file, which must be UTF-8 (UnicodeDecodeError otherwise); read errors
// as read_bytes.
std::string read_utf8(const std::filesystem::path& path);

// Replaces `path` with `text` so that a reader sees either the whole old file or the whole new
// one. The new content goes to a uniquely named temporary sibling created exclusively (a link
// planted at any fixed name is never followed), is flushed, then renamed onto the target.
// Missing parent directories are created. An existing regular file keeps its permission bits;
// a new file gets `new_file_mode` when given, else the process's default (0666 less umask).
// A target that is a symbolic link is replaced by a regular file; the link's target is not
// touched. On failure the target is unchanged, the temporary file removed, and the error
// raised as OSError (or a subclass). Not safe against a concurrent writer of the same target:
// the later rename wins.
void atomic_write_text(const std::filesystem::path& path, std::string_view text,
                       std::optional<mode_t> new_file_mode = std::nullopt);

// As atomic_write_text, without flushing the new content to the disk: a reader sees the whole
// old file or the whole new one, but a crash of the machine (not of the process) may leave an
// empty file. For a batch of files made durable at once by sync_file_system afterwards.
void replace_text_unflushed(const std::filesystem::path& path, std::string_view text);

// Flushes every write of the file system that holds `path` to the disk (one syncfs). Throws
// OSError kinds when `path` cannot be opened or the flush fails.
void sync_file_system(const std::filesystem::path& path);

// An exclusive lock of the state file `path` between processes and threads, for a change that
// reads the file, modifies what it read and writes it back: every writer of the file holds it
// across the whole change, so no change is lost and no two writers hand out the same thing.
// It is an advisory flock on the sibling "<path>.lock" (created, with missing parent
// directories, when needed, and never removed); readers that only read need not take it.
// The constructor blocks until the lock is held; the destructor releases it. The operating
// system releases it when the holder dies, so a crash never leaves it taken. Not re-entrant:
// a thread that takes the lock of a file it already holds waits for ever. Throws OSError kinds
// when the sibling cannot be created or locked.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // "<path>.lock"
  static std::filesystem::path lock_path_for(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// A folder of this process's own, "<prefix>-XXXXXX" under the system's temporary directory
// (mode 0700, a fresh name), removed with its content when the object goes, and by
// remove_temp_folders_now() when a signal ends the process first. Throws OSError kinds when it
// cannot be made.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int slot_ = -1;
};

// Removes every TempFolder that still exists, with its content, without following links. Only
// async-signal-safe calls: for the handler of a terminating signal, after which the objects'
// destructors never run. Folders made while it runs may stay.
void remove_temp_folders_now() noexcept;

// Whether the path names an existing regular file (a link to one counts).
bool is_regular_file(const std::filesystem::path& path);

// Of the paths of one listing, the symbolic links whose final target is another listed path
// that is itself no link (a README.md -> index.md beside its target): the file is listed twice
// and is read once, under its own name. Paths that cannot be resolved are no such link.
std::set<std::filesystem::path> links_to_listed(const std::vector<std::filesystem::path>& listed);

// Puts the folder `replacement` in the place of the folder `target` in one step, so that a
// reader, or a process killed at any moment, finds either the old folder or the new one at
// `target`, never none and never a mix; afterwards the old folder is at `replacement`. Both
// must be on one file system. Where the file system cannot exchange two names in one step, the
// old folder is renamed aside to `replacement` + ".old" first (a moment in which `target` is
// missing) and then to `replacement`. When `target` does not exist, `replacement` is renamed to
// it and nothing is left at `replacement`. Throws OSError kinds; on failure nothing moved.
void exchange_folders(const std::filesystem::path& target, const std::filesystem::path& replacement);

}  // namespace kesto::fs
