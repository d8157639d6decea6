#include "kesto/core/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/text.hpp"

namespace kesto::fs {

namespace stdfs = std::filesystem;

void Descriptor::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_os_error(errno, what);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void read_pieces(const stdfs::path& path, const std::function<void(std::string_view)>& sink) {
  const Descriptor opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = opened.get();
  if (fd < 0) raise_os_error(errno, path.string());
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path.string());
  read_pieces(fd, path.string(), sink);
}

void read_pieces(int fd, const std::string& what, const std::function<void(std::string_view)>& sink) {
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, what);
    }
    if (n == 0) break;
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

CheckedOpen::~CheckedOpen() {
  if (fd >= 0) ::close(fd);
}

CheckedOpen open_checked(const stdfs::path& path, const ReadCheck& check) {
  CheckedOpen opened;
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (check.refuse_links ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && check.refuse_links) {
      opened.refusal = ReadRefusal::link;
      return opened;
    }
    raise_os_error(errno, path.string());
  }
  opened.fd = fd;
  auto refuse = [&](ReadRefusal why) {
    ::close(opened.fd);
    opened.fd = -1;
    opened.refusal = why;
    return std::move(opened);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_os_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) return refuse(ReadRefusal::not_regular);
  opened.size = static_cast<std::uintmax_t>(st.st_size);
  if (check.inside) {
    // Where the descriptor really leads, whatever the path's components have become.
    std::error_code ec;
    const stdfs::path real = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    std::error_code root_ec;
    const stdfs::path root = stdfs::canonical(*check.inside, root_ec);
    if (ec || root_ec || !paths::lies_within(real, root)) return refuse(ReadRefusal::outside);
  }
  if (opened.size > check.max_bytes) return refuse(ReadRefusal::too_large);
  // Regular files do not block; the flag only kept a FIFO swapped in from holding the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

CheckedRead read_checked(const stdfs::path& path, const ReadCheck& check) {
  CheckedRead result;
  CheckedOpen opened = open_checked(path, check);
  result.refusal = opened.refusal;
  result.size = opened.size;
  if (opened.refusal != ReadRefusal::none) return result;
  const std::uintmax_t limit = check.max_bytes + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(opened.size, check.max_bytes)));
  std::vector<char> buf(65536);
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(buf.size(), limit - bytes.size()));
    const ssize_t n = ::read(opened.fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path.string());
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (bytes.size() > check.max_bytes) {
    result.refusal = ReadRefusal::too_large;
    result.size = std::max<std::uintmax_t>(result.size, bytes.size());
    return result;
  }
  result.size = bytes.size();
  result.bytes = std::move(bytes);
  return result;
}

std::string read_bytes(const stdfs::path& path) {
  std::string out;
  read_pieces(path, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::string read_utf8(const stdfs::path& path) {
  std::string bytes = read_bytes(path);
  text::require_utf8(bytes, path.string());
  return bytes;
}

std::set<stdfs::path> links_to_listed(const std::vector<stdfs::path>& listed) {
  std::vector<const stdfs::path*> links;
  std::vector<const stdfs::path*> files;
  for (const auto& path : listed) {
    std::error_code ec;
    (stdfs::is_symlink(stdfs::symlink_status(path, ec)) ? links : files).push_back(&path);
  }
  std::set<stdfs::path> out;
  // Resolving every file is only worth it when some link could lead to one.
  if (links.empty()) return out;
  std::set<stdfs::path> targets;
  for (const auto* file : files) {
    std::error_code ec;
    auto real = stdfs::canonical(*file, ec);
    if (!ec) targets.insert(std::move(real));
  }
  for (const auto* link : links) {
    std::error_code ec;
    auto target = stdfs::canonical(*link, ec);
    if (!ec && targets.count(target) != 0) out.insert(*link);
  }
  return out;
}

bool is_regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

namespace {
// Reads the umask without changing it (umask(2) would race with other threads creating files).
mode_t default_file_mode() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(f);
  }
  return static_cast<mode_t>(0666 & ~mask);
}
}  // namespace

namespace {

void replace_file(const stdfs::path& path, std::string_view text, std::optional<mode_t> new_file_mode, bool flush) {
  stdfs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) raise_os_error(ec.value(), parent.string());
  }

  mode_t mode = new_file_mode ? *new_file_mode : default_file_mode();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  std::string tmpl =
      (parent.empty() ? stdfs::path(".") : parent).string() + "/." + path.filename().string() + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, tmpl);

  auto fail = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    raise_os_error(err, what);
  };

  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, tmpl);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) fail(errno, tmpl);
  if (flush && ::fsync(fd) != 0) fail(errno, tmpl);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    raise_os_error(err, tmpl);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    raise_os_error(err, path.string());
  }
}

}  // namespace

void atomic_write_text(const stdfs::path& path, std::string_view text, std::optional<mode_t> new_file_mode) {
  replace_file(path, text, new_file_mode, true);
}

void replace_text_unflushed(const stdfs::path& path, std::string_view text) {
  replace_file(path, text, std::nullopt, false);
}

void sync_file_system(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path.string());
  const int rc = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) raise_os_error(err, path.string());
}

void exchange_folders(const stdfs::path& target, const stdfs::path& replacement) {
  std::error_code ec;
  if (!stdfs::exists(target, ec)) {
    if (::rename(replacement.c_str(), target.c_str()) != 0) raise_os_error(errno, target.string());
    return;
  }
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) raise_os_error(err, target.string());
  stdfs::path aside = replacement;
  aside += ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) raise_os_error(errno, target.string());
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    const int failed = errno;
    ::rename(aside.c_str(), target.c_str());
    raise_os_error(failed, target.string());
  }
  if (::rename(aside.c_str(), replacement.c_str()) != 0) raise_os_error(errno, replacement.string());
}

stdfs::path FileLock::lock_path_for(const stdfs::path& path) {
  stdfs::path out = path;
  out += ".lock";
  return out;
}

namespace {

// The TempFolders alive, for remove_temp_folders_now(): a fixed table, since a signal handler
// can neither lock nor allocate. A slot's path is written while it is `filling` and read only
// once it is `ready`.
enum TempSlotState : int { slot_free, slot_filling, slot_ready };
struct TempSlot {
  std::atomic<int> state{slot_free};
  char path[PATH_MAX];
};
TempSlot temp_slots[32];

// The layout of a record of getdents64: inode (8 bytes), offset (8), record length (2), type
// (1), then the name and its NUL.
constexpr std::size_t kDirentLengthAt = 16;
constexpr std::size_t kDirentNameAt = 19;

// Removes `name` below the open folder `parent` (or the absolute `name`), a folder with its
// content, through descriptors and without following links.
void remove_tree_at(int parent, const char* name, int depth) noexcept {
  if (::unlinkat(parent, name, 0) == 0 || depth > 64) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buffer[4096];
  bool removed_any = true;
  // Entries removed while the folder is read may shift the rest: read it again until a pass
  // removes nothing.
  while (removed_any) {
    removed_any = false;
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + kDirentLengthAt, sizeof length);
        const char* child = buffer + at + kDirentNameAt;
        at += length;
        if (length == 0) break;
        if (child[0] == '.' && (child[1] == '\0' || (child[1] == '.' && child[2] == '\0'))) continue;
        remove_tree_at(fd, child, depth + 1);
        removed_any = true;
      }
    }
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

TempFolder::TempFolder(std::string_view prefix) {
  std::string pattern = (stdfs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) raise_os_error(errno, "cannot create a temporary folder " + pattern);
  path_ = pattern;
  if (pattern.size() >= PATH_MAX) return;
  for (int i = 0; i < static_cast<int>(std::size(temp_slots)); ++i) {
    int expected = slot_free;
    if (!temp_slots[i].state.compare_exchange_strong(expected, slot_filling)) continue;
    std::memcpy(temp_slots[i].path, pattern.c_str(), pattern.size() + 1);
    temp_slots[i].state.store(slot_ready);
    slot_ = i;
    break;
  }
}

TempFolder::~TempFolder() {
  if (slot_ >= 0) temp_slots[slot_].state.store(slot_filling);
  std::error_code ignored;
  stdfs::remove_all(path_, ignored);
  if (slot_ >= 0) temp_slots[slot_].state.store(slot_free);
}

void remove_temp_folders_now() noexcept {
  for (auto& slot : temp_slots) {
    if (slot.state.load() == slot_ready) remove_tree_at(AT_FDCWD, slot.path, 0);
  }
}

FileLock::FileLock(const stdfs::path& path) {
  const stdfs::path lock = lock_path_for(path);
  if (stdfs::path parent = lock.parent_path(); !parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) raise_os_error(ec.value(), parent.string());
  }
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) raise_os_error(errno, lock.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    raise_os_error(err, lock.string());
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kesto::fs
