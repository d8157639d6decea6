#include "kesto/preingest/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/parallel.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/text.hpp"
#include "kesto/core/value.hpp"
#include "kesto/preingest/conversion_record.hpp"
#include "kesto/preingest/convert.hpp"
#include "kesto/preingest/document_tools.hpp"
#include "kesto/preingest/source_index.hpp"

namespace kesto::preingest {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto");
}

// Whether `a` sorts before `b` as paths compare, component by component: below one root there
// are no repeated separators, so a separator that sorts before every other byte gives that order.
bool before_in_walk(std::string_view a, std::string_view b) {
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at_b == b.end()) return false;
  if (at_a == a.end()) return true;
  auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u; };
  return rank(*at_a) < rank(*at_b);
}

// One entry of a walk: its path relative to the root ("/"-separated) and its own status (a link's
// status, not its target's).
struct WalkEntry {
  std::string rel;
  struct stat st {};
};

// The entries of the folder `folder` (relative to the folder open as `top`, "" for that one)
// with their own statuses, into `out`; nothing when it cannot be listed (with a warning that
// names it, unless it is gone).
void list_folder(const stdfs::path& root, int top, const std::string& folder, std::vector<WalkEntry>& out) {
  const int fd = ::openat(top, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Gone, or swapped for something else since it was listed, it holds nothing of the walk's.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      logger().warning("cannot list %s: %s \u2014 the files in it are left out", (root / folder).string(),
                       std::generic_category().message(errno));
    }
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    WalkEntry entry;
    if (::fstatat(::dirfd(dir), item->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.rel.reserve(folder.size() + 1 + name.size());
    if (!folder.empty()) (entry.rel += folder) += '/';
    entry.rel += name;
    out.push_back(std::move(entry));
  }
}

// Every entry below root with its own status, hidden ones and those of excluded folders included;
// linked folders are listed, not entered; folders that cannot be listed are passed over, and an
// entry whose status cannot be read is left out. Sorted component by component when `sorted`,
// else in no particular order. Every folder is opened below the root's
// descriptor and every status taken within its folder, so a large tree costs no lookups of whole paths; the folders of
// one depth are listed on several threads, one folder open on each.
std::vector<WalkEntry> walk_tree(const stdfs::path& root, bool sorted = true) {
  std::vector<WalkEntry> out;
  const fs::Descriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return out;
  constexpr std::size_t kFoldersPerThread = 4;
  std::vector<std::string> depth{std::string()};
  while (!depth.empty()) {
    std::vector<std::vector<WalkEntry>> found(depth.size());
    parallel::for_each_index(depth.size(), parallel::threads_for(depth.size(), kFoldersPerThread), 1,
                             [&](std::size_t i) { list_folder(root, top.get(), depth[i], found[i]); });
    std::vector<std::string> below;
    for (auto& entries : found) {
      for (auto& entry : entries) {
        if (S_ISDIR(entry.st.st_mode)) below.push_back(entry.rel);
        out.push_back(std::move(entry));
      }
    }
    depth = std::move(below);
  }
  if (sorted) {
    std::sort(out.begin(), out.end(),
              [](const WalkEntry& a, const WalkEntry& b) { return before_in_walk(a.rel, b.rel); });
  }
  return out;
}

// The staged file's path relative to the staging folder for a source at `rel` (both
// "/"-separated): the extension replaced by ".md", or ".md" added.
std::string staged_rel(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t ext_size = extension_of_name(std::string_view(rel).substr(name_at)).size();
  std::string staged = rel.substr(0, rel.size() - ext_size);
  staged += ".md";
  return staged;
}

// The final component of a "/"-separated relative path.
std::string_view name_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string posix_relative(const stdfs::path& path, const stdfs::path& base) {
  std::vector<std::string> parts;
  for (const auto& p : path.lexically_relative(base)) parts.push_back(p.string());
  return text::join(parts, "/");
}

// posix_relative of a path a listing of `base` gave (`base` joined with the names below it),
// taken from the text when it begins with `base`'s, as it does for every file of a walk.
std::string listed_relative(const stdfs::path& path, const stdfs::path& base) {
  const std::string& whole = path.native();
  const std::string& root = base.native();
  if (!root.empty() && whole.size() > root.size() && whole.compare(0, root.size(), root) == 0) {
    if (root.back() == '/') return whole.substr(root.size());
    if (whole[root.size()] == '/') return whole.substr(root.size() + 1);
  }
  return posix_relative(path, base);
}

}  // namespace

const std::set<std::string>& excluded_dirs() {
  static const std::set<std::string> s{
      ".angular",    ".git", ".hg",          ".kesto", ".mypy_cache", ".next",  ".nox",        ".nuxt", ".pytest_cache",
      ".ruff_cache", ".svn", ".tox",         ".turbo", ".venv",       ".vite",  "__pycache__", "bin",   "build",
      "coverage",    "dist", "node_modules", "obj",    "out",         "target", "venv"};
  return s;
}

const std::set<std::string>& ext_less_names() {
  static const std::set<std::string> s{"authors", "changelog", "contributing", "copying",  "credits", "history",
                                       "license", "makefile",  "notice",       "procfile", "readme"};
  return s;
}

namespace {

bool is_ext_less_name(std::string_view name) {
  const std::string lower = text::lower(std::string(name));
  return ext_less_names().count(lower) > 0 || lower.rfind(ADR_PREFIX, 0) == 0;
}

}  // namespace

bool is_ext_less_allowed(const stdfs::path& path) {
  return is_ext_less_name(path.filename().native());
}

stdfs::path axis_staging_dir(const std::string& project, const std::string& axis,
                             const std::optional<std::string>& staging) {
  return paths::staging_axis_dir(project, axis, staging);
}

stdfs::path default_staging_dir(const std::string& project, const std::string& axis,
                                const std::optional<stdfs::path>& source) {
  stdfs::path dir = source ? source_index::source_staging_dir(project, axis, source_index::source_key(*source))
                           : axis_staging_dir(project, axis);
  stdfs::create_directories(dir);
  return dir;
}

stdfs::path staging_manifest_path(const std::string& project, const std::string& axis, const std::string& key,
                                  const std::optional<std::string>& staging) {
  std::string stem = key.empty() ? axis : axis + "." + key;
  return paths::staging_root(staging) / project / (stem + ".manifest.json");
}

namespace {

// Writes the manifest text `text` of `count` files at `manifest_path`, unless the file holds
// exactly that text already.
void write_manifest_text(const stdfs::path& manifest_path, const std::string& text, std::size_t count) {
  std::error_code ec;
  bool same = false;
  if (stdfs::is_regular_file(stdfs::symlink_status(manifest_path, ec))) {
    try {
      same = fs::read_bytes(manifest_path) == text;
    } catch (const std::exception&) {
      same = false;
    }
  }
  if (!same) {
    stdfs::create_directories(manifest_path.parent_path());
    fs::atomic_write_text(manifest_path, text);
  }
  logger().debug("staging manifest written: %d file(s) at %s", static_cast<long long>(count), manifest_path);
}

Value write_staging_manifest(const stdfs::path& manifest_path, std::vector<std::pair<std::string, Value>> entries) {
  Value files = map_of_distinct(std::move(entries));
  Value doc = Value::object();
  doc["files"] = files;
  doc["version"] = 1;
  write_manifest_text(manifest_path, json::dump(doc, json::state_file_style()), files.size());
  return files;
}

// The text json::dump gives of {"files": digests, "version": 1} in the state-file style, when
// every path and digest is printable ASCII that needs no escape; none otherwise. A map's order
// is the sorted keys' order of the writer.
std::optional<std::string> plain_manifest_text(const std::map<std::string, std::string>& digests) {
  const auto plain = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  };
  std::string out = "{\n  \"files\": {";
  out.reserve(out.size() + digests.size() * 112 + 32);
  for (const auto& [rel, sha] : digests) {
    if (!plain(rel) || !plain(sha)) return std::nullopt;
    out += out.back() == '{' ? "\n    \"" : ",\n    \"";
    out += rel;
    out += "\": \"";
    out += sha;
    out += '"';
  }
  out += digests.empty() ? "}" : "\n  }";
  out += ",\n  \"version\": 1\n}";
  return out;
}

}  // namespace

Value save_staging_manifest(const stdfs::path& manifest_path, const stdfs::path& staging_dir) {
  // The entries are gathered first and the object made from them at once: a key lookup in the
  // object is a linear search, which per file would make a large tree quadratic. The paths of
  // one walk are distinct.
  std::vector<std::pair<std::string, Value>> entries;
  std::error_code ec;
  if (stdfs::is_directory(staging_dir, ec)) {
    for (auto& entry : walk_tree(staging_dir)) {
      // A folder named like a Markdown file, or a link, is no staged file.
      if (!entry.rel.ends_with(".md") || !S_ISREG(entry.st.st_mode)) continue;
      std::string sha256 = digest::file_digest(staging_dir / entry.rel).hex;
      entries.emplace_back(std::move(entry.rel), std::move(sha256));
    }
  }
  return write_staging_manifest(manifest_path, std::move(entries));
}

void save_staging_manifest(const stdfs::path& manifest_path, const std::map<std::string, std::string>& digests) {
  if (const auto text = plain_manifest_text(digests)) {
    write_manifest_text(manifest_path, *text, digests.size());
    return;
  }
  std::vector<std::pair<std::string, Value>> entries;
  entries.reserve(digests.size());
  for (const auto& [rel, sha] : digests) entries.emplace_back(rel, sha);
  write_staging_manifest(manifest_path, std::move(entries));
}

Value load_staging_manifest(const stdfs::path& manifest_path) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(manifest_path, ec))) return Value::object();
  Value doc;
  try {
    doc = json::parse(fs::read_utf8(manifest_path));
  } catch (const std::exception&) {
    logger().warning("staging manifest unreadable at %s \u2014 treating as empty", manifest_path);
    return Value::object();
  }
  // The version is a number as JSON reads it: 1 written as 1.0 is the same version.
  if (!doc.is_object() || !doc.contains("version") || !value_equal(doc["version"], Value(1))) return Value::object();
  if (!doc.contains("files") || !doc["files"].is_object()) return Value::object();
  return doc["files"];
}

namespace {

// The bytes of one source file, taken through one descriptor that was checked (a regular file
// within the source folder, within the conversion cap) and read to at most the cap plus one
// byte, or the reason none were taken (a refusal; read errors throw).
std::variant<std::string, std::string> read_source(const stdfs::path& path, const stdfs::path& real_source) {
  const std::uintmax_t max_bytes = document_tools::conversion_limits().max_file_bytes;
  fs::CheckedRead read = fs::read_checked(path, fs::ReadCheck{.max_bytes = max_bytes, .inside = real_source});
  switch (read.refusal) {
    case fs::ReadRefusal::none:
      break;
    case fs::ReadRefusal::outside:
      return std::variant<std::string, std::string>(std::in_place_index<1>, LINK_OUTSIDE_REASON);
    case fs::ReadRefusal::too_large:
      return std::variant<std::string, std::string>(
          std::in_place_index<1>, "larger than the conversion cap of " + std::to_string(max_bytes) + " bytes");
    case fs::ReadRefusal::link:
    case fs::ReadRefusal::not_regular:
      return std::variant<std::string, std::string>(std::in_place_index<1>, "not a regular file");
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(read.bytes));
}

// Private copies of source files for the document tools, so that they read only bytes that were
// checked, which no one else can swap or grow: one folder for the run, made at the first copy,
// one copy in it at a time. A copy is transient, so it is never flushed to the disk.
class Snapshots {
 public:
  // Converts `bytes`, the content of the source `path`, from a private copy of them.
  ConvertResult convert(const stdfs::path& path, std::string_view bytes) {
    if (!folder_) folder_.emplace("kesto-snapshot");
    const stdfs::path file = folder_->path() / path.filename();
    struct Remover {
      const stdfs::path& file;
      ~Remover() { ::unlink(file.c_str()); }
    } remover{file};
    write_new(file, bytes);
    return convert_file(file);
  }

 private:
  static void write_new(const stdfs::path& file, std::string_view bytes) {
    const fs::Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) raise_os_error(errno, "cannot write " + file.string());
    fs::write_all(fd.get(), bytes, "cannot write " + file.string());
  }
  std::optional<fs::TempFolder> folder_;
};

// Whether convert_directory converts the regular file `path` below `source_dir` (`real_source`
// is its canonical form, empty when it cannot be resolved): nothing when it does, otherwise the
// reason it is left out, empty where the report needs none (an excluded folder, a size that
// cannot be read, a kind no converter takes).
// `is_link` says whether the path itself is a symbolic link, `size` is the size of what it names.
// `rel` is the path relative to the source folder, "/"-separated.
std::optional<std::string> skip_reason(const stdfs::path& path, const std::string& rel, const stdfs::path& real_source,
                                       bool is_link, std::uintmax_t size) {
  std::error_code ec;
  if (is_link) {
    // A link may lead anywhere (/etc/shadow, a .env beside the folder); only a target inside
    // the source folder is part of the source, or every reader of the index could read it.
    const stdfs::path target = stdfs::canonical(path, ec);
    if (ec || real_source.empty() || !paths::lies_within(target, real_source)) return LINK_OUTSIDE_REASON;
  }
  // The folders on the way, the file's own name left out.
  for (std::size_t start = 0, end; (end = rel.find('/', start)) != std::string::npos; start = end + 1) {
    if (excluded_dirs().count(rel.substr(start, end - start))) return std::string();
  }
  const std::uintmax_t max_bytes = document_tools::conversion_limits().max_file_bytes;
  if (size > max_bytes) {
    logger().debug("skip oversized file (%.1f MB): %s", static_cast<double>(size) / 1048576.0,
                   path.filename().string());
    char cap[64];
    if (max_bytes >= 1048576u) {
      std::snprintf(cap, sizeof cap, "%.1f MB", static_cast<double>(max_bytes) / 1048576.0);
    } else {
      std::snprintf(cap, sizeof cap, "%ju bytes", static_cast<std::uintmax_t>(max_bytes));
    }
    return "larger than the conversion cap of " + std::string(cap);
  }
  const std::string_view name = name_of(rel);
  const std::string ext = text::lower(extension_of_name(name));
  if (ext.empty() ? !is_ext_less_name(name) : all_supported_exts().count(ext) == 0) return std::string();
  return std::nullopt;
}

// One regular file of a listing (a link to one included), its status (links followed), and why
// it is left out, if it is.
struct Listed {
  stdfs::path path;
  std::string rel;  // relative to the source folder, "/"-separated
  struct stat st {};
  bool is_link = false;
  std::optional<std::string> reason;
};

// `file`, whose path, relative path and own status are set, when it is a regular file or a link
// to one, with the status of what a link names and the reason it is left out, if it is; none
// for anything else, and for a link whose target's status cannot be read.
std::optional<Listed> completed(Listed file, const stdfs::path& real_source) {
  file.is_link = S_ISLNK(file.st.st_mode);
  if (file.is_link && ::stat(file.path.c_str(), &file.st) != 0) return std::nullopt;
  if (!S_ISREG(file.st.st_mode)) return std::nullopt;
  file.reason =
      skip_reason(file.path, file.rel, real_source, file.is_link, static_cast<std::uintmax_t>(file.st.st_size));
  return file;
}

// `path` when it is a regular file, with its status; none for anything else, and for a file
// whose status cannot be read.
std::optional<Listed> listed_file(const stdfs::path& path, const stdfs::path& source_dir,
                                  const stdfs::path& real_source) {
  Listed file;
  file.path = path;
  if (::lstat(path.c_str(), &file.st) != 0) return std::nullopt;
  file.rel = listed_relative(path, source_dir);
  return completed(std::move(file), real_source);
}

// The text of `folder` that a relative path is appended to, to give the text `folder / rel`
// gives.
std::string joinable(const stdfs::path& folder) {
  std::string text = folder.native();
  if (!text.empty() && text.back() != '/') text += '/';
  return text;
}

// The regular files of a walk of `source_dir`, as listed_file gives them.
std::vector<Listed> regular_files(std::vector<WalkEntry> walked, const stdfs::path& source_dir,
                                  const stdfs::path& real_source) {
  std::vector<Listed> out;
  out.reserve(walked.size());
  const std::string prefix = joinable(source_dir);
  for (auto& entry : walked) {
    if (!S_ISREG(entry.st.st_mode) && !S_ISLNK(entry.st.st_mode)) continue;
    Listed file;
    file.path = prefix + entry.rel;
    file.rel = std::move(entry.rel);
    file.st = entry.st;
    if (auto done = completed(std::move(file), real_source)) out.push_back(std::move(*done));
  }
  return out;
}

// The regular file (not a link) `path` opened for reading, with its status; none when it is no
// such file or cannot be opened.
std::optional<std::pair<fs::Descriptor, struct stat>> open_regular(const stdfs::path& path) {
  fs::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(fd), st);
}

// Hands the rest of `fd`'s content to `sink` in pieces of at most `room` bytes, until the end or
// until `sink` returns false. False when `sink` stopped it or a read failed.
bool read_each(int fd, std::size_t room, const std::function<bool(std::string_view)>& sink) {
  const std::unique_ptr<char[]> buffer(new char[room]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!sink(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return false;
  }
}

// Whether `path` is a regular file (not a link) holding exactly `text`, checked and read
// through one descriptor.
bool holds_exactly(const stdfs::path& path, std::string_view text) {
  const auto opened = open_regular(path);
  if (!opened || static_cast<std::uintmax_t>(opened->second.st_size) != text.size()) return false;
  std::size_t at = 0;
  const bool read =
      read_each(opened->first.get(), std::min<std::size_t>(text.size() + 1, 64 * 1024), [&](std::string_view got) {
        if (at + got.size() > text.size() || text.compare(at, got.size(), got) != 0) return false;
        at += got.size();
        return true;
      });
  return read && at == text.size();
}

// The SHA-256 of the regular file (not a link) `path` with its status, checked and read through
// one descriptor; none when it is no such file or cannot be read.
std::optional<std::pair<std::string, struct stat>> regular_file_digest(const stdfs::path& path) {
  const auto opened = open_regular(path);
  if (!opened) return std::nullopt;
  digest::Sha256Stream sha;
  const bool read = read_each(opened->first.get(), 64 * 1024, [&](std::string_view piece) {
    sha.update(piece);
    return true;
  });
  if (!read) return std::nullopt;
  return std::make_pair(sha.hex(), opened->second);
}

// The conversion record's side of one run: what the previous run recorded, brought up to date
// in place as this run goes (the entries of files this run records again are kept or replaced;
// the others go at the end), and whether it changed.
struct RecordKeeping {
  ConversionRecord record;
  // When the previous record was taken.
  std::int64_t previous_taken_ns = 0;
  // See racy_margin_ns: for the staged files.
  std::int64_t staged_margin_ns = RACY_MARGIN_NS;
  bool changed = false;
  // False once a staged file this run wrote was gone when its status was taken: its entry went.
  bool staged_kept = true;

  // Whether the recorded status of the staged file at `rel`, trusted and equal to `listed`, says
  // that it holds the Markdown whose digest is `md_sha256`.
  bool staged_vouched(const std::string& rel, const std::string& md_sha256, const struct stat& listed) const {
    const auto known = record.staged.find(rel);
    return known != record.staged.end() && known->second.sha256 == md_sha256 &&
           known->second.stamp.trusted(previous_taken_ns, staged_margin_ns) &&
           known->second.stamp.same_as(stamp_of(listed));
  }

  // Whether the recorded status of a source, trusted and equal to `now`, says that its content
  // is the recorded one.
  bool source_vouched(const SourceRecord& known, const FileStamp& now, std::int64_t margin_ns) const {
    return known.stamp.trusted(previous_taken_ns, margin_ns) && known.stamp.same_as(now);
  }

  // The recorded source at `rel`; none when there is none.
  SourceRecord* source(const std::string& rel) {
    const auto it = record.sources.find(rel);
    return it == record.sources.end() ? nullptr : &it->second;
  }

  // Whether the staged file `dest` (`rel` below the staging folder, whose own status the walk of
  // the folder found to be `listed`, none when it found nothing there) holds the Markdown whose
  // digest is `md_sha256`: by its status when the recorded one is trusted and unchanged, else by
  // its content. Records what it found.
  // `digested`, when given, is what regular_file_digest gave of `dest` since the walk.
  bool staged_holds(const stdfs::path& dest, const std::string& rel, const std::string& md_sha256,
                    const struct stat* listed, std::optional<std::pair<std::string, struct stat>> digested) {
    if (listed == nullptr || !S_ISREG(listed->st_mode)) return false;
    if (staged_vouched(rel, md_sha256, *listed)) return true;
    const auto found = digested ? std::move(digested) : regular_file_digest(dest);
    if (!found || found->first != md_sha256) return false;
    record.staged.insert_or_assign(rel, StagedRecord{stamp_of(found->second), md_sha256});
    changed = true;
    return true;
  }

  // Records that the staged file `dest` now holds Markdown of digest `md_sha256`, as this run
  // left it.
  void staged_now(const stdfs::path& dest, const std::string& rel, const std::string& md_sha256) {
    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) {
      record.staged.erase(rel);
      staged_kept = false;
    } else {
      record.staged.insert_or_assign(rel, StagedRecord{stamp_of(st), md_sha256});
    }
    changed = true;
  }
};

// Removes what stands where `dest` and its folders below `staging_dir` go and is not what they
// must be: a link or file where a folder goes (a link is never written through, it may lead out
// of the folder), a folder where the file goes.
void clear_the_way(const stdfs::path& staging_dir, const stdfs::path& dest) {
  const stdfs::path rel = dest.lexically_relative(staging_dir);
  stdfs::path at = staging_dir;
  std::error_code ec;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    const auto status = stdfs::symlink_status(at, ec);
    if (!stdfs::exists(status)) return;
    const bool last = std::next(it) == rel.end();
    if (last ? stdfs::is_directory(status) : !stdfs::is_directory(status)) {
      stdfs::remove_all(at, ec);
      if (ec) raise_os_error(ec.value(), "cannot remove " + at.string());
      return;
    }
  }
}

// Removes every entry of `walked`, a walk of `staging_dir` (in any order) taken before the run wrote anything,
// that is neither one of `staged` (its keys, relative to the folder) nor a folder on the way to one:
// what a run that emptied the folder first would not have made. What the run made itself is all
// of those. Links are removed, never followed. Returns whether anything was removed.
bool remove_unstaged(const stdfs::path& staging_dir, const std::vector<WalkEntry>& walked,
                     const std::unordered_map<std::string_view, std::size_t>& staged) {
  std::unordered_set<std::string_view> folders;
  for (const auto& [rel, source] : staged) {
    for (std::size_t slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = rel.rfind('/', slash - 1)) {
      if (!folders.insert(rel.substr(0, slash)).second) break;
    }
  }
  std::vector<std::string_view> unstaged;
  for (const auto& entry : walked) {
    if (staged.count(entry.rel) == 0 && folders.count(entry.rel) == 0) unstaged.push_back(entry.rel);
  }
  // Deepest first, so that what a folder holds goes before the folder.
  std::sort(unstaged.begin(), unstaged.end(), before_in_walk);
  bool removed = false;
  for (auto it = unstaged.rbegin(); it != unstaged.rend(); ++it) {
    const stdfs::path entry = staging_dir / *it;
    std::error_code ec;
    if (stdfs::remove_all(entry, ec) > 0) removed = true;
    // Gone with a folder the run replaced by a file of its own.
    if (ec == std::errc::not_a_directory || ec == std::errc::no_such_file_or_directory) continue;
    if (ec) raise_os_error(ec.value(), "cannot remove " + entry.string());
  }
  return removed;
}

}  // namespace

bool stages_any_file(const stdfs::path& source_dir) {
  std::error_code ec;
  if (!stdfs::is_directory(source_dir, ec)) return false;
  const stdfs::path real_source = stdfs::canonical(source_dir, ec);
  // In the order the folder gives its entries: one that converts is enough.
  stdfs::recursive_directory_iterator it(source_dir, stdfs::directory_options::skip_permission_denied, ec);
  for (const stdfs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (const auto file = listed_file(it->path(), source_dir, real_source); file && !file->reason) return true;
  }
  return false;
}

StagingReport convert_directory(const stdfs::path& source_dir, const stdfs::path& staging_dir, bool clean,
                                const std::optional<stdfs::path>& record_path) {
  std::error_code ec;
  if (!stdfs::is_directory(source_dir, ec)) {
    throw FileNotFoundError("source directory not found: " + source_dir.string());
  }
  // One conversion at a time fills a staging folder: a run whose ingest was killed goes on
  // converting, and a second one cleaning the folder under it would leave it half-filled for
  // the ingest that follows. The lock lives beside the axis folder, out of the staged tree.
  const stdfs::path lock_path = staging_dir.parent_path().string() + "." + staging_dir.filename().string() + ".convert";
  const fs::FileLock lock(lock_path);
  // A clean run leaves the folder holding exactly what this run stages, as if it had been
  // emptied first; but a staged file whose Markdown is already there as it would be written
  // stays untouched, so a run over an unchanged source writes nothing. Something other than a
  // folder in its place goes first.
  if (clean) {
    const auto status = stdfs::symlink_status(staging_dir, ec);
    if (stdfs::exists(status) && !stdfs::is_directory(status)) stdfs::remove_all(staging_dir);
  }
  stdfs::create_directories(staging_dir);
  // Whether this run changed the folder: its writes are made durable together at the end.
  bool changed = false;

  StagingReport report;
  report.source_dir = source_dir;
  report.staging_dir = staging_dir;

  // The moment before every status this run takes.
  const std::int64_t taken_ns = wall_clock_ns();
  const std::string settings = conversion_settings();
  const stdfs::path real_source = stdfs::canonical(source_dir, ec);
  RecordKeeping record;
  // What the staging folder holds before the run writes anything, with each entry's own status.
  std::vector<WalkEntry> staged_walk;
  std::vector<Listed> listed;
  // The record, the staging folder and the source folder are read at the same time.
  parallel::for_each_index(3, 3, 1, [&](std::size_t part) {
    if (part == 0 && record_path) record.record = load_conversion_record(*record_path, settings);
    if (part == 1) staged_walk = walk_tree(staging_dir, false);
    if (part == 2) listed = regular_files(walk_tree(source_dir), source_dir, real_source);
  });
  record.previous_taken_ns = record.record.taken_ns;
  record.record.taken_ns = taken_ns;
  record.staged_margin_ns = racy_margin_ns(staging_dir);
  const std::int64_t source_margin_ns = racy_margin_ns(source_dir);
  const std::size_t previous_sources = record.record.sources.size();
  const std::size_t previous_staged = record.record.staged.size();
  Snapshots snapshots;

  std::unordered_map<std::string_view, const struct stat*> staged_status;
  staged_status.reserve(staged_walk.size());
  for (const auto& entry : staged_walk) staged_status.emplace(entry.rel, &entry.st);
  const std::string staging_prefix = joinable(staging_dir);
  report.results.reserve(listed.size());
  // A link to another file of the folder that is converted itself (README.md -> index.md) would
  // stage that file twice.
  std::set<stdfs::path> inner_links;
  if (std::any_of(listed.begin(), listed.end(), [](const Listed& file) { return file.is_link; })) {
    std::vector<stdfs::path> files;
    for (const auto& file : listed) {
      if (!file.reason || file.is_link) files.push_back(file.path);
    }
    inner_links = fs::links_to_listed(files);
  }
  if (!inner_links.empty()) {
    logger().info("Skipped %d link(s) to files inside the folder %s: each is converted once, under its own name.",
                  inner_links.size(), source_dir.string());
  }
  // Every staged file of this run, kept or written (a key of report.staged_digests) -> the
  // result of the source whose Markdown is written there, to name both when another one lands on
  // the same path (a.docx and a.pdf, README and README.md).
  std::unordered_map<std::string_view, std::size_t> staged;
  staged.reserve(listed.size());
  // The sources this run recorded, kept or converted.
  std::vector<std::string_view> recorded;
  recorded.reserve(listed.size());
  // What the loop below needs of each source, worked out beforehand on several threads: its
  // staged path, and the digests the loop would take one file at a time (of a recorded source
  // whose status cannot vouch for it, and of its staged file when the staged status cannot). The
  // digests are only a head start: one that is not here is taken where it is needed, and none is
  // used for a staged file the run wrote meanwhile.
  struct Prepared {
    std::string dest_rel;
    std::optional<std::string> source;
    std::optional<std::pair<std::string, struct stat>> staged;
  };
  std::vector<Prepared> prepared(listed.size());
  parallel::for_each_index(listed.size(), parallel::threads_for(listed.size(), 64), 8, [&](std::size_t i) {
    const Listed& file = listed[i];
    if (file.reason) return;
    const std::string& dest_rel = prepared[i].dest_rel = staged_rel(file.rel);
    const auto known = record.record.sources.find(file.rel);
    if (known == record.record.sources.end()) return;
    try {
      if (!record.source_vouched(known->second, stamp_of(file.st), source_margin_ns)) {
        auto got = read_source(file.path, real_source);
        if (got.index() != 0) return;
        prepared[i].source = digest::sha256_hex(std::get<0>(got));
        if (*prepared[i].source != known->second.sha256) return;
      }
      const std::string& md_sha256 = known->second.md_sha256;
      if (md_sha256.empty()) return;
      const auto at = staged_status.find(dest_rel);
      if (at == staged_status.end() || !S_ISREG(at->second->st_mode)) return;
      if (!record.staged_vouched(dest_rel, md_sha256, *at->second)) {
        prepared[i].staged = regular_file_digest(staging_prefix + dest_rel);
      }
    } catch (const std::exception&) {
      // Left to the loop, which reports it.
    }
  });
  // The staged files this run wrote.
  std::unordered_set<std::string> written;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    Listed& file = listed[index];
    const stdfs::path& path = file.path;
    if (file.is_link && inner_links.count(path) != 0) {
      report.skipped.push_back(path);
      report.skip_reasons[path] = "a link to another file of the folder, converted under its own name";
      continue;
    }
    if (const auto& reason = file.reason) {
      if (*reason == LINK_OUTSIDE_REASON) {
        logger().warning("skipping %s: a symbolic link to a file outside the source folder", path);
      }
      report.skipped.push_back(path);
      if (!reason->empty()) report.skip_reasons[path] = *reason;
      continue;
    }
    const std::string& source_rel = file.rel;
    const std::string& dest_rel = prepared[index].dest_rel;
    stdfs::path dest(staging_prefix + dest_rel);
    // The source's status from before anything of it was read, so that a change while it is
    // read shows in the next run.
    const FileStamp stamp = stamp_of(file.st);
    // The staged file's own status as the walk of the staging folder found it, which went into
    // no linked folder: none when it found nothing there.
    const auto listed_at = staged_status.find(dest_rel);
    const struct stat* staged_as_listed = listed_at == staged_status.end() ? nullptr : listed_at->second;
    // The record of the source as this run leaves it: the earlier one while the file is
    // unchanged since it was taken; otherwise the file is converted and recorded anew.
    SourceRecord* outcome = record.source(source_rel);
    bool unchanged = false;
    ConvertResult result;
    try {
      std::optional<std::string> bytes;
      auto read = [&]() -> const std::string* {
        if (!bytes) {
          auto got = read_source(path, real_source);
          if (got.index() == 1) {
            // Changed since it was listed: left out as the listing would have left it.
            const std::string& refused = std::get<1>(got);
            logger().warning("skipping %s: %s", path, refused);
            report.skipped.push_back(path);
            report.skip_reasons[path] = refused;
            return nullptr;
          }
          bytes = std::move(std::get<0>(got));
        }
        return &*bytes;
      };
      if (outcome && record.source_vouched(*outcome, stamp, source_margin_ns)) {
        unchanged = true;
      } else if (outcome) {
        // Its status changed, or was taken too soon after a change to tell: the content decides.
        std::optional<std::string> sha256 = std::move(prepared[index].source);
        if (!sha256) {
          const std::string* content = read();
          if (content == nullptr) continue;
          sha256 = digest::sha256_hex(*content);
        }
        if (*sha256 == outcome->sha256) {
          outcome->stamp = stamp;
          record.changed = true;
          unchanged = true;
        }
      }
      // Markdown staged from an unchanged source must still be there as it was written.
      if (unchanged && !outcome->md_sha256.empty()) {
        if (written.count(dest_rel) == 0) {
          unchanged = record.staged_holds(dest, dest_rel, outcome->md_sha256, staged_as_listed,
                                          std::move(prepared[index].staged));
        } else {
          // Written by another source of this run since the walk: only its file tells.
          struct stat now {};
          unchanged = ::lstat(dest.c_str(), &now) == 0 &&
                      record.staged_holds(dest, dest_rel, outcome->md_sha256, &now, std::nullopt);
        }
      }
      if (!unchanged) {
        const std::string* content = read();
        if (content == nullptr) continue;
        auto in_memory = convert_in_memory(path, *content);
        result = in_memory ? std::move(*in_memory) : snapshots.convert(path, *content);
        result.path = path;
        ++report.converted;
        const bool writes = result.ok && !result.md_text.empty();
        outcome = &record.record.sources
                       .insert_or_assign(
                           source_rel,
                           SourceRecord{stamp, digest::sha256_hex(*content), result.ok, result.confidence,
                                        result.warnings, writes ? digest::sha256_hex(result.md_text) : std::string()})
                       .first->second;
        record.changed = true;
      }
      recorded.push_back(source_rel);
    } catch (const ImportError&) {
      throw;
    } catch (const std::exception& e) {
      logger().warning("unexpected error converting %s: %s", path, e.what());
      report.errors.emplace_back(path, e.what());
      continue;
    }
    const bool writes = !outcome->md_sha256.empty();
    if (const auto seen = staged.find(dest_rel); seen != staged.end()) {
      const stdfs::path& earlier = report.results[seen->second].src;
      if (writes) {
        logger().warning("%s and %s are both staged as %s \u2014 only the later one's Markdown is kept", earlier, path,
                         dest);
      } else {
        // The later one writes nothing, so what stays on disk is the earlier one's.
        logger().warning("%s and %s are both staged as %s \u2014 %s gives no Markdown, so %s's is kept", earlier, path,
                         dest, path.filename().string(), earlier.filename().string());
      }
    }
    if (writes) {
      const std::string& staged_as = report.staged_digests.insert_or_assign(dest_rel, outcome->md_sha256).first->first;
      staged.insert_or_assign(staged_as, report.results.size());
      if (!unchanged) {
        // A file the walk did not find there as a regular file is no staged copy, whatever a
        // link on the way leads to.
        if (staged_as_listed == nullptr || !S_ISREG(staged_as_listed->st_mode) ||
            !holds_exactly(dest, result.md_text)) {
          if (clean) clear_the_way(staging_dir, dest);
          stdfs::create_directories(dest.parent_path());
          fs::replace_text_unflushed(dest, result.md_text);
          written.insert(dest_rel);
          changed = true;
        }
        record.staged_now(dest, dest_rel, outcome->md_sha256);
        logger().debug("converted %s \u2192 %s (confidence=%.2f)", path.filename().string(), dest.filename().string(),
                       result.confidence);
      }
    }
    report.results.push_back(
        FileResult{std::move(file.path), std::move(dest), outcome->ok, outcome->confidence, outcome->warnings});
  }
  if (clean && remove_unstaged(staging_dir, staged_walk, staged)) changed = true;
  // One flush for the whole folder, before the record or the caller says what it staged.
  if (changed) fs::sync_file_system(staging_dir);
  // Sources the run did not record again (gone, skipped, failed) and staged files it neither
  // kept nor wrote (gone, or, without clean, no longer this source's): the record forgets them.
  if (recorded.size() != record.record.sources.size()) {
    const std::unordered_set<std::string_view> kept(recorded.begin(), recorded.end());
    std::erase_if(record.record.sources, [&](const auto& entry) { return kept.count(entry.first) == 0; });
  }
  if (!record.staged_kept || record.record.staged.size() != staged.size()) {
    std::erase_if(record.record.staged, [&](const auto& entry) { return staged.count(entry.first) == 0; });
  }
  if (record_path) {
    record.changed = record.changed || record.record.sources.size() != previous_sources ||
                     record.record.staged.size() != previous_staged;
    if (record.changed) {
      // The staged files are whole and flushed; without a new record the next run checks them
      // again against the older one (or converts everything), which costs time and loses nothing.
      try {
        save_conversion_record(*record_path, record.record, settings);
      } catch (const std::exception& e) {
        logger().warning("could not save the conversion record %s: %s \u2014 the next run checks every file again",
                         *record_path, e.what());
      }
    }
  }
  if (!report.results.empty()) {
    logger().info("Converted %d of %d file(s); %d unchanged since the last run.",
                  static_cast<long long>(report.converted), static_cast<long long>(report.results.size()),
                  static_cast<long long>(report.results.size() - report.converted));
  }
  return report;
}

}  // namespace kesto::preingest
