#include "kesto/system/write_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "kesto/core/clock.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/mutex.hpp"

namespace kesto::system {

namespace stdfs = std::filesystem;

namespace {

int open_lock_file(const stdfs::path& store, const std::string& project) {
  const stdfs::path path = ProjectWriteLock::path_for(store, project);
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) raise_os_error(ec.value(), path.parent_path().string());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) raise_os_error(errno, path.string());
  return fd;
}

// Whether the lock was taken: true when held, false when another holds it (only when not
// waiting). Other failures throw.
bool lock(int fd, bool wait, const stdfs::path& path) {
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    raise_os_error(errno, path.string());
  }
  return true;
}

std::string read_holder(int fd) {
  std::string text;
  char buffer[512];
  for (off_t at = 0; text.size() < 4096;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text.empty() ? std::string("another writer") : text;
}

void write_holder(int fd, const std::string& command) {
  const std::string text = command + " (pid " + std::to_string(::getpid()) + ", since " + utc_timestamp() + ")\n";
  // Best effort: the description only tells a waiter who it waits for.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  }
}

std::string busy_message(const std::string& project, const std::string& holder) {
  return "project '" + project + "' is being written by " + holder + "; try again when it has finished";
}

}  // namespace

stdfs::path ProjectWriteLock::path_for(const stdfs::path& store, const std::string& project) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : project) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return store / ".locks" / (name + ".write.lock");
}

ProjectWriteLock ProjectWriteLock::acquire(const stdfs::path& store, const std::string& project,
                                           const std::string& command,
                                           const std::function<void(const std::string&)>& waiting) {
  ProjectWriteLock held(open_lock_file(store, project));
  const stdfs::path path = path_for(store, project);
  if (!lock(held.fd_, false, path)) {
    if (waiting) waiting(read_holder(held.fd_));
    lock(held.fd_, true, path);
  }
  write_holder(held.fd_, command);
  return held;
}

ProjectWriteLock ProjectWriteLock::try_acquire(const stdfs::path& store, const std::string& project,
                                               const std::string& command) {
  ProjectWriteLock held(open_lock_file(store, project));
  if (!lock(held.fd_, false, path_for(store, project)))
    throw ProjectBusyError(busy_message(project, read_holder(held.fd_)));
  write_holder(held.fd_, command);
  return held;
}

std::optional<std::string> ProjectWriteLock::holder(const stdfs::path& store, const std::string& project) {
  std::error_code ec;
  if (!stdfs::exists(path_for(store, project), ec)) return std::nullopt;
  ProjectWriteLock probe(open_lock_file(store, project));
  if (lock(probe.fd_, false, path_for(store, project))) return std::nullopt;
  return read_holder(probe.fd_);
}

void ProjectWriteLock::refuse_if_held(const stdfs::path& store, const std::string& project) {
  if (auto held = holder(store, project)) throw ProjectBusyError(busy_message(project, *held));
}

void ProjectWriteLock::hold_for_process(const stdfs::path& store, const std::string& project,
                                        const std::string& command) {
  // Kept until the process ends: never destroyed, so no exit path releases one early.
  static Mutex guard;
  static auto* kept = new std::map<std::pair<std::string, std::string>, ProjectWriteLock>();
  MutexLock lock_kept(guard);
  const auto key = std::make_pair(stdfs::absolute(store).lexically_normal().string(), project);
  if (kept->count(key)) return;
  kept->emplace(key, acquire(store, project, command, [&](const std::string& holder) {
                  get_logger("kesto").warning("Waiting for %s to finish writing project '%s' ...", holder, project);
                }));
}

ProjectWriteLock::ProjectWriteLock(ProjectWriteLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProjectWriteLock& ProjectWriteLock::operator=(ProjectWriteLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProjectWriteLock::~ProjectWriteLock() {
  // Closing the descriptor releases the lock; the file stays for the next holder.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kesto::system
