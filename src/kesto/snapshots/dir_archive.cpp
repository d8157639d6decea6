#include "kesto/snapshots/dir_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "kesto/core/fs.hpp"

namespace kesto::snapshots {

namespace stdfs = std::filesystem;

namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryCloser {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string archive_message(archive* a, const std::string& fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : fallback;
}

// ---- dump ----

// How much of the tar goes into one gzip member: big enough that restarting the dictionary
// costs nothing measurable, small enough that a few in flight stay a few MiB.
constexpr std::size_t member_input = 4 * 1024 * 1024;

// The tar stream cut into members that are compressed on worker threads, each member on one
// thread, and handed on in the order they were cut. At most one member per worker is in flight.
class GzipMembers {
 public:
  explicit GzipMembers(const ByteSink& out)
      : out_(out), workers_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8)) {}

  void write(const char* data, std::size_t length) {
    while (length > 0) {
      std::size_t take = std::min(length, member_input - chunk_.size());
      chunk_.append(data, take);
      data += take;
      length -= take;
      if (chunk_.size() == member_input) submit();
    }
  }

  void finish() {
    if (!chunk_.empty()) submit();
    while (!pending_.empty()) emit_front();
  }

 private:
  void submit() {
    if (pending_.size() >= workers_) emit_front();
    pending_.push_back(std::async(std::launch::async,
                                  [chunk = std::move(chunk_)] { return gzip_member(chunk, GzipHeader::plain, 1); }));
    chunk_ = std::string();
    chunk_.reserve(member_input);
  }

  void emit_front() {
    std::string member = pending_.front().get();
    pending_.pop_front();
    out_(member);
  }

  const ByteSink& out_;
  std::size_t workers_;
  std::string chunk_;
  std::deque<std::future<std::string>> pending_;
};

// The tar writer's output; an exception may not cross the library, so it waits here.
struct TarSink {
  GzipMembers members;
  std::exception_ptr failure;
};

la_ssize_t to_members(archive*, void* client, const void* buffer, size_t length) {
  auto* sink = static_cast<TarSink*>(client);
  try {
    sink->members.write(static_cast<const char*>(buffer), length);
  } catch (...) {
    sink->failure = std::current_exception();
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

void check_write(archive* a, int rc) {
  if (rc < ARCHIVE_WARN) throw ArchiveError("Cannot write the archive: " + archive_message(a, "unknown error"));
}

// A regular file's header and content, read in pieces. The size in the header is the one the
// open file has; a file that grows meanwhile is cut there and one that shrinks is padded, so
// the archive stays well formed.
void add_file(archive* a, archive_entry* entry, const stdfs::path& path, const std::string& name) {
  const fs::Descriptor opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const int fd = opened.get();
  if (fd < 0) {
    throw stdfs::filesystem_error("Cannot read " + name, path, std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw stdfs::filesystem_error("Cannot read " + name, path, std::error_code(errno, std::generic_category()));
  }
  archive_entry_set_size(entry, static_cast<la_int64_t>(st.st_size));
  check_write(a, archive_write_header(a, entry));
  std::vector<char> buffer(1 << 20);
  auto left = static_cast<std::uint64_t>(st.st_size);
  while (left > 0) {
    ssize_t n = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw stdfs::filesystem_error("Cannot read " + name, path, std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    la_ssize_t written = archive_write_data(a, buffer.data(), static_cast<std::size_t>(n));
    if (written < 0) check_write(a, static_cast<int>(written));
    left -= static_cast<std::uint64_t>(n);
  }
}

void add_tree(archive* a, const stdfs::path& path, const std::string& name,
              const std::set<std::string>& leave_out = {}) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw stdfs::filesystem_error("Cannot read " + name, path, std::error_code(errno, std::generic_category()));
  }
  // Only directories, regular files and symbolic links are kept: a device, pipe or socket
  // could not be restored, as extraction refuses them.
  bool is_dir = S_ISDIR(st.st_mode);
  bool is_link = S_ISLNK(st.st_mode);
  if (!is_dir && !is_link && !S_ISREG(st.st_mode)) return;

  std::unique_ptr<archive_entry, EntryCloser> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_mode(entry.get(), st.st_mode);
  archive_entry_set_uid(entry.get(), st.st_uid);
  archive_entry_set_gid(entry.get(), st.st_gid);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
  if (is_link) {
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(path, ec);
    if (ec) throw stdfs::filesystem_error("Cannot read the link " + name, path, ec);
    archive_entry_set_symlink(entry.get(), target.c_str());
    archive_entry_set_size(entry.get(), 0);
  } else if (is_dir) {
    archive_entry_set_size(entry.get(), 0);
  }
  if (is_link || is_dir) {
    check_write(a, archive_write_header(a, entry.get()));
  } else {
    add_file(a, entry.get(), path, name);
  }
  if (!is_dir) return;

  std::vector<std::string> children;
  for (const stdfs::directory_entry& child : stdfs::directory_iterator(path)) {
    std::string child_name = child.path().filename().string();
    if (leave_out.count(child_name) == 0) children.push_back(std::move(child_name));
  }
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) add_tree(a, path / child, name + "/" + child);
}

// ---- load ----

enum class Kind { Directory, File, Symlink, Hardlink };

struct Member {
  std::vector<std::string> parts;  // empty for the directory itself
  Kind kind = Kind::File;
  mode_t mode = 0;
  std::int64_t mtime = 0;
  std::vector<std::string> hardlink_target;
  std::string symlink_target;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
  return out.empty() ? "." : out;
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw ArchiveError("Refused archive member '" + name + "': " + why);
}

// The components of a member name below the directory, with "." and empty parts dropped and
// ".." applied; none when the name climbs out of the directory.
std::optional<std::vector<std::string>> relative_parts(std::string_view name, std::vector<std::string> base = {}) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") {
      if (base.empty()) return std::nullopt;
      base.pop_back();
    } else if (!part.empty() && part != ".") {
      base.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base;
}

// An absolute name is refused rather than stripped: an archive that names a place outside its
// own tree is not one this layer wrote.
std::optional<std::vector<std::string>> member_parts(const std::string& raw) {
  if (!raw.empty() && raw.front() == '/') return std::nullopt;
  return relative_parts(raw);
}

// Where a path inside the extracted tree really leads once the archive's own symbolic links
// are followed; none when it leaves the directory at any step (or loops).
std::optional<std::vector<std::string>> resolve_inside(const std::vector<std::string>& start,
                                                       const std::map<std::vector<std::string>, std::string>& links,
                                                       int& hops) {
  std::vector<std::string> resolved;
  for (std::size_t i = 0; i < start.size(); ++i) {
    if (start[i] == "..") {
      if (resolved.empty()) return std::nullopt;
      resolved.pop_back();
      continue;
    }
    resolved.push_back(start[i]);
    auto link = links.find(resolved);
    if (link == links.end()) continue;
    if (++hops > 40) return std::nullopt;
    resolved.pop_back();
    std::string_view target = link->second;
    if (!target.empty() && target.front() == '/') return std::nullopt;
    // Keep ".." unapplied here so that it is resolved against real, link-followed parents.
    std::vector<std::string> rest;
    std::size_t s = 0;
    while (s <= target.size()) {
      std::size_t e = target.find('/', s);
      std::string_view part = target.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
      if (!part.empty() && part != ".") rest.emplace_back(part);
      if (e == std::string_view::npos) break;
      s = e + 1;
    }
    std::vector<std::string> next = resolved;
    next.insert(next.end(), rest.begin(), rest.end());
    next.insert(next.end(), start.begin() + static_cast<std::ptrdiff_t>(i) + 1, start.end());
    return resolve_inside(next, links, hops);
  }
  return resolved;
}

// Where an archive's bytes are: in memory, or in a file when `file` is set.
struct Source {
  std::string_view raw;
  const stdfs::path* file = nullptr;
};

// The tar inside an archive's gzip run, inflated by GzipReader (ISA-L) and handed to libarchive
// as it asks for more. The compressed bytes go in 16 KiB at a time, so one call holds at most
// what 16 KiB can inflate to.
class InflatedTar {
 public:
  explicit InflatedTar(const Source& source) : source_(source) {
    if (source_.file != nullptr) {
      file_.open(*source_.file, std::ios::binary);
      if (!file_) throw ArchiveError("Not a gzip-compressed tar archive: cannot read " + source_.file->string());
    }
  }

  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    auto* tar = static_cast<InflatedTar*>(self);
    try {
      tar->out_.clear();
      while (tar->out_.empty() && !tar->finished_) tar->step();
      *buffer = tar->out_.data();
      return static_cast<la_ssize_t>(tar->out_.size());
    } catch (const std::exception& e) {
      archive_set_error(a, EINVAL, "%s", e.what());
      return -1;
    }
  }

 private:
  static constexpr std::size_t kPiece = 16 * 1024;

  void step() {
    if (left_.empty()) {
      if (source_.file == nullptr) {
        left_ = source_.raw.substr(std::min(offset_, source_.raw.size()));
        offset_ = source_.raw.size();
      } else {
        chunk_.resize(1 << 20);
        file_.read(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
        if (file_.bad()) throw ArchiveError("cannot read " + source_.file->string());
        chunk_.resize(static_cast<std::size_t>(file_.gcount()));
        left_ = chunk_;
      }
      if (left_.empty()) {
        reader_.finish();
        finished_ = true;
        return;
      }
    }
    const std::string_view piece = left_.substr(0, kPiece);
    left_.remove_prefix(piece.size());
    reader_.feed(piece);
  }

  const Source& source_;
  std::ifstream file_;
  std::string chunk_;
  std::string_view left_;
  std::size_t offset_ = 0;
  std::string out_;
  const ByteSink to_out_ = [this](std::string_view bytes) { out_.append(bytes); };
  // Writers that pad their output to whole blocks (libarchive's gzip filter does) leave NUL
  // bytes after the last member, which tar skips too.
  GzipReader reader_{to_out_, "the archive", true};
  bool finished_ = false;
};

// An archive open for reading, with the inflater that feeds it.
class OpenArchive {
 public:
  explicit OpenArchive(const Source& source) : tar_(std::make_unique<InflatedTar>(source)), a_(archive_read_new()) {
    archive_read_support_format_tar(a_.get());
    if (archive_read_open(a_.get(), tar_.get(), nullptr, &InflatedTar::read, nullptr) != ARCHIVE_OK) {
      throw ArchiveError("Not a gzip-compressed tar archive: " + archive_message(a_.get(), "unreadable"));
    }
  }
  archive* get() const { return a_.get(); }

 private:
  std::unique_ptr<InflatedTar> tar_;
  std::unique_ptr<archive, ReadCloser> a_;
};

OpenArchive open_reader(const Source& source) {
  return OpenArchive(source);
}

// Reads every header and checks every member; nothing is written.
std::vector<Member> checked_members(const Source& raw) {
  OpenArchive a = open_reader(raw);
  std::vector<Member> members;
  std::map<std::vector<std::string>, Kind> kinds;
  std::map<std::vector<std::string>, std::string> links;
  archive_entry* entry = nullptr;
  bool first = true;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      throw ArchiveError("Not a gzip-compressed tar archive: " + archive_message(a.get(), "damaged"));
    first = false;
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    std::optional<std::vector<std::string>> parts = member_parts(name);
    if (!parts) refuse(name, "it leads out of the directory");

    Member member;
    member.parts = *parts;
    member.mode = archive_entry_perm(entry);
    member.mtime = archive_entry_mtime(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hardlink != nullptr) {
      member.kind = Kind::Hardlink;
      std::optional<std::vector<std::string>> target = member_parts(hardlink);
      if (!target || target->empty()) refuse(name, "its link target lies outside the directory");
      auto earlier = kinds.find(*target);
      if (earlier == kinds.end() || earlier->second != Kind::File) {
        refuse(name, "its link target is not a file stored before it");
      }
      member.hardlink_target = *target;
    } else if (type == AE_IFDIR) {
      member.kind = Kind::Directory;
    } else if (type == AE_IFREG) {
      member.kind = Kind::File;
    } else if (type == AE_IFLNK) {
      member.kind = Kind::Symlink;
      const char* target = archive_entry_symlink(entry);
      member.symlink_target = target != nullptr ? target : "";
      if (member.symlink_target.empty()) refuse(name, "its link has no target");
      if (member.symlink_target.front() == '/') refuse(name, "its link target is absolute");
    } else {
      refuse(name, "devices, pipes and sockets are not extracted");
    }
    if (member.parts.empty() && member.kind != Kind::Directory) refuse(name, "it would replace the directory itself");

    // Nothing is written through a link, so a member never lands where a link points.
    for (std::size_t depth = 1; depth < member.parts.size(); ++depth) {
      std::vector<std::string> parent(member.parts.begin(), member.parts.begin() + static_cast<std::ptrdiff_t>(depth));
      auto kind = kinds.find(parent);
      if (kind == kinds.end()) {
        kinds[parent] = Kind::Directory;
      } else if (kind->second != Kind::Directory) {
        refuse(name, "its parent is not a directory");
      }
    }
    auto existing = kinds.find(member.parts);
    if (existing != kinds.end() && (existing->second == Kind::Directory) != (member.kind == Kind::Directory)) {
      refuse(name, "it is stored twice as different kinds");
    }
    if (member.kind == Kind::Directory || member.kind == Kind::File || member.kind == Kind::Hardlink) {
      kinds[member.parts] = member.kind == Kind::Hardlink ? Kind::File : member.kind;
      links.erase(member.parts);
    } else {
      kinds[member.parts] = Kind::Symlink;
      links[member.parts] = member.symlink_target;
    }
    if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
      throw ArchiveError("Not a gzip-compressed tar archive: " + archive_message(a.get(), "damaged"));
    }
    members.push_back(std::move(member));
  }
  if (first) throw ArchiveError("Not a gzip-compressed tar archive: no members");

  // Every link must lead inside once all of the archive's links are in place, whatever order
  // they were stored in.
  for (const auto& [where, target] : links) {
    std::vector<std::string> start(where.begin(), where.end() - 1);
    std::size_t s = 0;
    std::string_view t = target;
    while (s <= t.size()) {
      std::size_t e = t.find('/', s);
      std::string_view part = t.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
      if (!part.empty() && part != ".") start.emplace_back(part);
      if (e == std::string_view::npos) break;
      s = e + 1;
    }
    int hops = 0;
    if (!resolve_inside(start, links, hops)) refuse(joined(where), "its link target lies outside the directory");
  }
  return members;
}

// Owner read and write always, no set-id or sticky bits, no group or other write, and no group
// or other execute unless the owner may execute.
mode_t file_mode(mode_t stored) {
  mode_t mode = (stored & 0777 & ~static_cast<mode_t>(022)) | 0600;
  if ((mode & 0100) == 0) mode &= ~static_cast<mode_t>(0011);
  return mode;
}

[[noreturn]] void raise_fs(const std::string& what, const stdfs::path& path) {
  throw stdfs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void extract(const Source& raw, const std::vector<Member>& members, const stdfs::path& root,
             const ExtractChecks& checks) {
  OpenArchive a = open_reader(raw);
  std::uintmax_t written = 0;
  archive_entry* entry = nullptr;
  for (const Member& member : members) {
    if (archive_read_next_header(a.get(), &entry) < ARCHIVE_WARN) {
      throw ArchiveError("Not a gzip-compressed tar archive: " + archive_message(a.get(), "damaged"));
    }
    stdfs::path target = root;
    for (std::size_t i = 0; i < member.parts.size(); ++i) {
      // Parents that the archive does not list are made as tar makes them.
      if (i > 0 && ::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) raise_fs("Cannot create a directory", target);
      target /= member.parts[i];
    }
    if (member.kind == Kind::Directory) {
      if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) raise_fs("Cannot create a directory", target);
      continue;
    }
    // A name stored twice: the later member wins, as with tar.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) raise_fs("Cannot replace a file", target);
    if (member.kind == Kind::Symlink) {
      if (::symlink(member.symlink_target.c_str(), target.c_str()) != 0) raise_fs("Cannot create a link", target);
      continue;
    }
    if (member.kind == Kind::Hardlink) {
      stdfs::path source = root;
      for (const std::string& part : member.hardlink_target) source /= part;
      if (::link(source.c_str(), target.c_str()) != 0) raise_fs("Cannot create a link", target);
      continue;
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise_fs("Cannot create a file", target);
    char buffer[65536];
    la_ssize_t n = 0;
    bool failed = false;
    while (!failed && (n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
      written += static_cast<std::uintmax_t>(n);
      if (checks.max_bytes > 0 && written > checks.max_bytes) {
        ::close(fd);
        throw ArchiveError("The archive expands past " + std::to_string(checks.max_bytes) +
                           " bytes, the most a restore of this directory takes");
      }
      const char* cursor = buffer;
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(fd, cursor, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          failed = true;
          break;
        }
        cursor += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    int write_errno = errno;
    if (!failed && n == 0) ::fchmod(fd, file_mode(member.mode));
    if (!failed && n == 0) {
      struct timespec times[2] = {{member.mtime, 0}, {member.mtime, 0}};
      ::futimens(fd, times);
    }
    if (::close(fd) != 0 && !failed && n == 0) raise_fs("Cannot write a file", target);
    if (failed) {
      errno = write_errno;
      raise_fs("Cannot write a file", target);
    }
    if (n < 0) throw ArchiveError("Not a gzip-compressed tar archive: " + archive_message(a.get(), "damaged"));
  }
}

// Removes a tree as far as it can, going on past entries that cannot be removed.
void remove_tree_quietly(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::is_directory(stdfs::symlink_status(path, ec))) {
    for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      remove_tree_quietly(it->path());
    }
  }
  stdfs::remove(path, ec);
}

stdfs::path unique_dir(const stdfs::path& pattern_path) {
  std::string pattern = pattern_path.string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) raise_fs("Cannot create a temporary directory", pattern);
  return stdfs::path(buffer.data());
}

stdfs::path unique_sibling(const stdfs::path& dir, const char* purpose) {
  return unique_dir(dir.parent_path() / ("." + dir.filename().string() + "." + purpose + "-XXXXXX"));
}

// The directory to replace: absolute, and where a link points when `dir` is one, so the link
// stays.
stdfs::path resolved_target(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::path target = stdfs::absolute(dir);
  if (stdfs::is_symlink(stdfs::symlink_status(target, ec))) target = stdfs::canonical(target);
  if (target.filename().empty()) target = target.parent_path();
  return target;
}

bool is_mount_point(const stdfs::path& dir) {
  struct stat self {};
  struct stat parent {};
  if (::stat(dir.c_str(), &self) != 0 || ::stat(dir.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

std::vector<std::string> entry_names(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Extracts into a hidden directory inside `target`, then moves the old entries aside and the
// new ones up, one rename each; a failed move puts back what had moved.
void load_in_place(const stdfs::path& target, const Source& raw, const std::vector<Member>& members,
                   const ExtractChecks& checks) {
  stdfs::path staging = unique_dir(target / ".kesto-load-XXXXXX");
  try {
    extract(raw, members, staging, checks);
    if (checks.verify) checks.verify(staging);
  } catch (...) {
    remove_tree_quietly(staging);
    throw;
  }
  stdfs::path old;
  try {
    old = unique_dir(target / ".kesto-old-XXXXXX");
  } catch (...) {
    remove_tree_quietly(staging);
    throw;
  }
  std::vector<std::string> moved_out;
  std::vector<std::string> moved_in;
  auto undo = [&] {
    for (const std::string& name : moved_in) ::rename((target / name).c_str(), (staging / name).c_str());
    for (const std::string& name : moved_out) ::rename((old / name).c_str(), (target / name).c_str());
    remove_tree_quietly(staging);
    remove_tree_quietly(old);
  };
  try {
    for (const std::string& name : entry_names(target)) {
      if (name == staging.filename().string() || name == old.filename().string()) continue;
      if (::rename((target / name).c_str(), (old / name).c_str()) != 0)
        raise_fs("Cannot move an entry aside", target / name);
      moved_out.push_back(name);
    }
    for (const std::string& name : entry_names(staging)) {
      if (::rename((staging / name).c_str(), (target / name).c_str()) != 0) {
        raise_fs("Cannot put a restored entry in place", target / name);
      }
      moved_in.push_back(name);
    }
  } catch (...) {
    int err = errno;
    undo();
    errno = err;
    throw;
  }
  remove_tree_quietly(staging);
  remove_tree_quietly(old);
}

}  // namespace

bool dump_dir_to(const stdfs::path& dir, const ByteSink& out, const std::set<std::string>& leave_out) {
  std::error_code ec;
  // As for a missing directory, a link to nothing dumps to nothing.
  if (!stdfs::exists(dir, ec)) return false;
  // The directory itself may be reached through a link; what is under it is stored as found.
  stdfs::path root = stdfs::is_symlink(stdfs::symlink_status(dir, ec)) ? stdfs::canonical(dir) : dir;
  TarSink sink{GzipMembers(out), nullptr};
  std::unique_ptr<archive, WriteCloser> a(archive_write_new());
  auto check = [&](int rc) {
    if (sink.failure) std::rethrow_exception(sink.failure);
    check_write(a.get(), rc);
  };
  check(archive_write_set_format_pax_restricted(a.get()));
  check(archive_write_set_bytes_in_last_block(a.get(), 1));
  check(archive_write_open(a.get(), &sink, nullptr, to_members, nullptr));
  try {
    add_tree(a.get(), root, ".", leave_out);
  } catch (const ArchiveError&) {
    if (sink.failure) std::rethrow_exception(sink.failure);
    throw;
  }
  check(archive_write_close(a.get()));
  sink.members.finish();
  return true;
}

std::string dump_dir(const stdfs::path& dir) {
  std::string out;
  dump_dir_to(dir, [&](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

void load_from(const stdfs::path& dir, const Source& raw, const ExtractChecks& checks) {
  std::vector<Member> members = checked_members(raw);
  stdfs::path target = resolved_target(dir);
  stdfs::create_directories(target.parent_path());
  std::error_code ec;
  bool had_old = stdfs::exists(stdfs::symlink_status(target, ec));
  bool is_dir = had_old && stdfs::is_directory(stdfs::symlink_status(target, ec));
  // A mount point cannot be renamed, and a directory whose parent is not ours to write cannot
  // get a sibling: both are replaced entry by entry instead.
  if (is_dir && is_mount_point(target)) return load_in_place(target, raw, members, checks);
  stdfs::path staging;
  try {
    staging = unique_sibling(target, "load");
  } catch (const stdfs::filesystem_error&) {
    if (!is_dir) throw;
    return load_in_place(target, raw, members, checks);
  }
  try {
    extract(raw, members, staging, checks);
    if (checks.verify) checks.verify(staging);
    ::chmod(staging.c_str(), 0755);
  } catch (...) {
    remove_tree_quietly(staging);
    throw;
  }

  if (is_dir && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // One exchange, so that at no moment (a kill included) the name holds no directory; the
    // staging name now holds the old content.
    remove_tree_quietly(staging);
    return;
  }
  // A file system without the exchange: the old directory moves aside, then the new one in.
  stdfs::path old;
  if (had_old) {
    try {
      old = unique_sibling(target, "old");
    } catch (...) {
      remove_tree_quietly(staging);
      throw;
    }
    // rename(2) may replace an empty directory only: the placeholder made the name unique.
    if (::rename(target.c_str(), old.c_str()) != 0) {
      int err = errno;
      remove_tree_quietly(staging);
      stdfs::remove(old, ec);
      errno = err;
      raise_fs("Cannot move the directory aside", target);
    }
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (had_old) ::rename(old.c_str(), target.c_str());
    remove_tree_quietly(staging);
    errno = err;
    raise_fs("Cannot put the restored directory in place", target);
  }
  if (had_old) remove_tree_quietly(old);
}

}  // namespace

void load_dir(const stdfs::path& dir, std::string_view raw, const ExtractChecks& checks) {
  load_from(dir, Source{raw}, checks);
}

void load_dir_file(const stdfs::path& dir, const stdfs::path& archive, const ExtractChecks& checks) {
  load_from(dir, Source{{}, &archive}, checks);
}

void load_dir_in_place(const stdfs::path& dir, std::string_view raw) {
  std::vector<Member> members = checked_members(Source{raw});
  stdfs::path target = resolved_target(dir);
  stdfs::create_directories(target);
  load_in_place(target, Source{raw}, members, {});
}

}  // namespace kesto::snapshots
