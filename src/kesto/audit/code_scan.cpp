#include "kesto/audit/code_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "kesto/core/fs.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::audit {

namespace stdfs = std::filesystem;

namespace {

bool skipped_dir(const std::string& name) {
  return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

bool scanned_extension(const std::string& name) {
  const std::string ext = text::lower(file_extension(name));
  return std::find(SCAN_EXTENSIONS.begin(), SCAN_EXTENSIONS.end(), ext) != SCAN_EXTENSIONS.end();
}

// Whether `path` (absolute, links resolved) is `dir` or lies below it.
bool lies_under(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

std::string canonical_text(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::path resolved = paths::resolve_links(path, ec);
  if (ec) return {};
  return resolved.generic_string();
}

void stop_if_asked(const ScanLimits* limits) {
  if (limits && limits->stop.stop_requested()) throw CancelledScan("the scan was cancelled by its client");
}

// `excluded`: canonical folder texts not to enter; `limits` may be null (no stop to watch).
void walk_into(const stdfs::path& dir, std::vector<stdfs::path>& out, const std::vector<std::string>& excluded,
               const ScanLimits* limits) {
  stop_if_asked(limits);
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<stdfs::path> files;
  std::vector<stdfs::path> folders;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;  // a folder that cannot be listed to the end is passed over whole
    const stdfs::path path = dir / it->path().filename();
    std::error_code kind_ec;
    const bool is_link = it->is_symlink(kind_ec);
    const bool is_dir = it->is_directory(kind_ec);  // follows links
    if (is_dir) {
      if (is_link || skipped_dir(path.filename().string())) continue;
      const bool kept = excluded.empty() || std::none_of(excluded.begin(), excluded.end(), [&](const std::string& x) {
                          return canonical_text(path) == x;
                        });
      if (kept) folders.push_back(path);
    } else {
      files.push_back(path);
    }
  }
  if (ec) return;
  out.insert(out.end(), files.begin(), files.end());
  for (const auto& folder : folders) walk_into(folder, out, excluded, limits);
}

const Regex& word_character() {
  static const Regex pattern("[\\p{L}\\p{N}_]");
  return pattern;
}

bool starts_with_word(std::string_view text) {
  if (text.empty()) return false;
  char32_t cp = 0;
  const std::size_t size = text::code_point_at(text, 0, cp);
  return word_character().full_match(text.substr(0, size));
}

bool ends_with_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return word_character().full_match(text.substr(start));
}

// The id as a literal: every ASCII character that is not a letter or digit escaped, which PCRE2
// reads as that character itself; other characters stand for themselves.
std::string literal(std::string_view id) {
  std::string out;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A word boundary on each side of the id, in the sense of a regular-expression \b whose word
// characters are "_", letters and numbers: after a word character the next one must not be one,
// after a non-word character it must be one.
Regex token_pattern(const std::string& spec_id) {
  const std::string w = "[\\p{L}\\p{N}_]";
  if (spec_id.empty()) return Regex("(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))");
  const std::string before = starts_with_word(spec_id) ? "(?<!" + w + ")" : "(?<=" + w + ")";
  const std::string after = ends_with_word(spec_id) ? "(?!" + w + ")" : "(?=" + w + ")";
  return Regex(before + literal(spec_id) + after);
}

// The length of the incomplete UTF-8 sequence at the end of `bytes`, which the next piece of
// the file completes; 0 when the bytes end on a whole character (or on bytes that never start
// one, which decoding drops anyway).
std::size_t unfinished_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Reads a regular file of at most `max_bytes` in pieces and sets matched[i] for every pattern
// found in its text (UTF-8, undecodable bytes dropped). False when the file is not a regular
// file, is too large or cannot be read. Memory stays at one piece plus a tail long enough to
// hold a match of the longest id with the characters that decide its word boundaries.
bool search_file(const stdfs::path& path, const std::vector<Regex>& patterns, std::size_t longest_id,
                 std::uintmax_t max_bytes, std::vector<bool>& matched, const std::optional<stdfs::path>& inside) {
  // One descriptor is checked and read: a file swapped for a link out of the tree, or grown,
  // after the walk listed it is not read in its stead.
  std::optional<fs::CheckedOpen> opened;
  try {
    opened.emplace(fs::open_checked(path, fs::ReadCheck{.max_bytes = max_bytes, .inside = inside}));
  } catch (const std::exception&) {
    return false;
  }
  if (opened->refusal != fs::ReadRefusal::none) return false;
  constexpr std::size_t piece_bytes = 1 << 20;
  const std::size_t keep = longest_id + 8;
  std::string piece(piece_bytes, '\0');
  std::string pending;   // bytes of a character cut at the end of the last piece
  std::string window;    // decoded text: the kept tail of the last piece, then this piece
  std::size_t from = 0;  // where new matches may start; before it everything was decided
  std::uintmax_t total = 0;
  std::size_t left = patterns.size();
  for (;;) {
    std::size_t got = 0;
    while (got < piece.size()) {
      const ssize_t n = ::read(opened->fd, piece.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    total += got;
    if (total > max_bytes) return false;
    const bool at_end = got < piece.size();
    pending.append(piece.data(), got);
    const std::size_t cut = at_end ? pending.size() : pending.size() - unfinished_tail(pending);
    window += text::drop_invalid_utf8(std::string_view(pending).substr(0, cut));
    pending.erase(0, cut);
    for (std::size_t i = 0; i < patterns.size() && left > 0; ++i) {
      if (matched[i]) continue;
      auto match = patterns[i].search(window, from);
      // A match that touches the end of the window is decided once the next character is known.
      if (match && (at_end || match->end() < window.size())) {
        matched[i] = true;
        --left;
      }
    }
    if (at_end || left == 0) return true;
    if (window.size() > keep) {
      std::size_t start = window.size() - keep;
      while (start > 0 && (static_cast<unsigned char>(window[start]) & 0xC0) == 0x80) --start;
      window.erase(0, start);
    }
    // The first kept character was judged with its left neighbour in view; later ones keep
    // theirs in the window.
    char32_t first = 0;
    from = window.empty() ? 0 : text::code_point_at(window, 0, first);
  }
}

}  // namespace

std::string file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

std::vector<stdfs::path> walk_files(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  walk_into(root, out, {}, nullptr);
  return out;
}

std::optional<std::string> read_text_lossy(const stdfs::path& path, const std::optional<stdfs::path>& inside,
                                           std::uintmax_t max_bytes) {
  try {
    fs::CheckedRead read = fs::read_checked(path, fs::ReadCheck{.max_bytes = max_bytes, .inside = inside});
    if (read.refusal != fs::ReadRefusal::none) return std::nullopt;
    return text::drop_invalid_utf8(read.bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> scan_codebase_for_id(const stdfs::path& root, const std::string& spec_id,
                                              const ScanLimits& limits) {
  return std::move(scan_codebase_for_ids(root, {spec_id}, limits)[spec_id]);
}

std::map<std::string, std::vector<std::string>> scan_codebase_for_ids(const stdfs::path& root,
                                                                      const std::vector<std::string>& spec_ids,
                                                                      const ScanLimits& limits) {
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& id : spec_ids) found[id];
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return found;
  std::vector<Regex> patterns;
  std::vector<std::vector<std::string>*> lists;
  std::size_t longest_id = 0;
  for (auto& [id, files] : found) {
    patterns.push_back(token_pattern(id));
    lists.push_back(&files);
    longest_id = std::max(longest_id, id.size());
  }
  const std::string base = canonical_text(root);
  std::vector<std::string> excluded;
  for (const auto& dir : limits.excluded_dirs) {
    std::string text = canonical_text(dir);
    if (!text.empty() && text != base) excluded.push_back(std::move(text));
  }
  // A file is read and listed once, however often the walk meets its path.
  std::set<std::string> seen;
  std::vector<bool> matched(patterns.size());
  std::vector<stdfs::path> files;
  walk_into(root, files, excluded, &limits);
  for (const auto& file : files) {
    stop_if_asked(&limits);
    if (!scanned_extension(file.filename().string())) continue;
    const stdfs::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") continue;
    const std::string rel = relative.generic_string();
    if (seen.count(rel)) continue;
    std::error_code link_ec;
    if (stdfs::is_symlink(file, link_ec) && !lies_under(canonical_text(file), base)) continue;
    std::fill(matched.begin(), matched.end(), false);
    if (!search_file(file, patterns, longest_id, limits.max_file_bytes, matched, root)) continue;
    seen.insert(rel);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (matched[i]) lists[i]->push_back(rel);
    }
  }
  return found;
}

bool file_references_id(const stdfs::path& path, const std::string& spec_id, const ScanLimits& limits) {
  std::vector<Regex> pattern;
  pattern.push_back(token_pattern(spec_id));
  std::vector<bool> matched(1);
  return search_file(path, pattern, spec_id.size(), limits.max_file_bytes, matched, std::nullopt) && matched[0];
}

std::optional<stdfs::path> resolve_under_root(const stdfs::path& root, const std::string& entry) {
  const stdfs::path declared(entry);
  if (declared.is_absolute() || declared.has_root_name() || declared.has_root_directory()) return std::nullopt;
  std::error_code ec;
  const stdfs::path resolved = stdfs::weakly_canonical(root / declared, ec);
  if (ec) return std::nullopt;
  std::string base = root.generic_string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string target = resolved.generic_string();
  const bool inside = base == "/"
                          ? !target.empty() && target.front() == '/'
                          : target == base || (target.size() > base.size() &&
                                               target.compare(0, base.size(), base) == 0 && target[base.size()] == '/');
  if (!inside) return std::nullopt;
  return resolved;
}

}  // namespace kesto::audit
