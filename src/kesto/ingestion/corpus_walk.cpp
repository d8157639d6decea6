#include "kesto/ingestion/corpus_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/file_names.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

struct ClosesDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<TreeEntry> list_tree(const stdfs::path& root, const std::function<bool(const std::string& rel)>& enter) {
  std::vector<TreeEntry> out;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string dir_rel = std::move(pending.back());
    pending.pop_back();
    // Read with the C calls: the entry types come with the names, and no path is built and
    // split into components for each of the thousands of entries of a large tree.
    const stdfs::path dir = dir_rel.empty() ? root : join_rel(root, dir_rel);
    const std::unique_ptr<DIR, ClosesDir> stream(::opendir(dir.c_str()));
    if (!stream) continue;
    const int dir_fd = ::dirfd(stream.get());
    while (const struct dirent* entry = ::readdir(stream.get())) {
      const std::string_view raw(entry->d_name);
      if (raw == "." || raw == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        // A file system that does not say: ask for the entry's own status, links not followed.
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISLNK(st.st_mode)   ? DT_LNK
                 : S_ISDIR(st.st_mode) ? DT_DIR
                 : S_ISREG(st.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
        }
      }
      TreeEntry item;
      const std::string name = escape_name(raw);
      item.rel = dir_rel.empty() ? name : dir_rel + "/" + name;
      item.is_link = type == DT_LNK;
      item.is_directory = type == DT_DIR;
      item.is_regular = type == DT_REG;
      if (item.is_directory && (!enter || enter(item.rel))) pending.push_back(item.rel);
      out.push_back(std::move(item));
    }
  }
  return out;
}

bool component_less(const std::string& a, const std::string& b) {
  // With "/" ranked below every other byte, plain byte order is component order.
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca == cb) continue;
    if (ca == '/') return true;
    if (cb == '/') return false;
    return ca < cb;
  }
  return a.size() < b.size();
}

stdfs::path real_root_of(const stdfs::path& root) {
  std::error_code ec;
  auto real = stdfs::canonical(root, ec);
  return ec ? root : real;
}

bool is_confined_regular_file(const stdfs::path& root, const stdfs::path& real_root, const TreeEntry& entry) {
  if (!entry.is_link) return entry.is_regular;
  stdfs::path path = join_rel(root, entry.rel);
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::status(path, ec))) return false;
  // A link may lead anywhere; only a target inside the tree is part of the corpus.
  auto target = stdfs::canonical(path, ec);
  return !ec && paths::lies_within(target, real_root);
}

bool is_folder(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::status(path, ec));
}

stdfs::path join_rel(const stdfs::path& root, const std::string& rel) {
  // "." components of the root are dropped, so that "./docs" and "." give "docs/a.md" and
  // "a.md" rather than "./docs/a.md" and "./a.md".
  const stdfs::path below(unescape_name(rel));
  // Looked for in the text, for this runs for every file of a walk.
  bool has_dot = false;
  const std::string_view text = root.native();
  for (std::size_t start = 0; start <= text.size() && !has_dot;) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    has_dot = text.substr(start, end - start) == ".";
    start = end + 1;
  }
  if (!has_dot) return root / below;
  stdfs::path clean;
  for (const auto& part : root) {
    if (part != "." && !part.empty()) clean /= part;
  }
  return clean / below;
}

std::string relative_posix(const stdfs::path& path, const stdfs::path& root) {
  auto parts = [](const stdfs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  auto p = parts(path);
  auto r = parts(root);
  bool same_anchor = path.is_absolute() == root.is_absolute();
  if (!same_anchor || r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) {
    throw ValueError(quote(path.string()) + " is not in the subpath of " + quote(root.string()));
  }
  std::string out;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!out.empty()) out += "/";
    out += escape_name(p[i]);
  }
  return out.empty() ? "." : out;
}

std::string_view drop_bom(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return bytes;
}

std::string read_corpus_text(const stdfs::path& path, const std::optional<stdfs::path>& inside) {
  std::string bytes = read_document_bytes(path, inside);
  std::string_view body = drop_bom(bytes);
  text::require_utf8(body, path.string());
  return text::normalize_newlines(body);
}

std::string name_suffix(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

std::size_t drop_inner_links(const stdfs::path& root, std::vector<std::string>& rels) {
  std::vector<stdfs::path> paths;
  paths.reserve(rels.size());
  for (const auto& rel : rels) paths.push_back(join_rel(root, rel));
  const std::set<stdfs::path> links = fs::links_to_listed(paths);
  if (links.empty()) return 0;
  std::vector<std::string> kept;
  kept.reserve(rels.size());
  for (std::size_t i = 0; i < rels.size(); ++i) {
    if (links.count(paths[i]) == 0) kept.push_back(std::move(rels[i]));
  }
  rels = std::move(kept);
  get_logger("kesto").info("Skipped %d link(s) to files inside the folder %s: each is read once, under its own name.",
                           links.size(), root.string());
  return links.size();
}

PathSequence walk_corpus(const stdfs::path& source_dir, const std::string& axis_word,
                         const std::function<bool(const stdfs::path&)>& wanted, CorpusWalkOptions options) {
  PathFilter path_filter = std::move(options.path_filter);
  const bool component_order = options.component_order;
  return deferred_sequence<stdfs::path>([source_dir, axis_word, wanted, path_filter, component_order]() {
    if (!is_folder(source_dir)) throw FileNotFoundError(axis_word + " source not found: " + source_dir.string());
    const stdfs::path real_root = real_root_of(source_dir);
    std::vector<std::string> kept;
    for (const auto& entry : list_tree(source_dir)) {
      if (!is_confined_regular_file(source_dir, real_root, entry)) continue;
      stdfs::path path = join_rel(source_dir, entry.rel);
      if (!wanted(path)) continue;
      if (path_filter && !path_filter(path)) continue;
      kept.push_back(entry.rel);
    }
    drop_inner_links(source_dir, kept);
    if (component_order) {
      std::sort(kept.begin(), kept.end(), component_less);
    } else {
      std::sort(kept.begin(), kept.end());
    }
    std::vector<stdfs::path> out;
    out.reserve(kept.size());
    for (const auto& rel : kept) out.push_back(join_rel(source_dir, rel));
    return out;
  });
}

}  // namespace kesto::ingestion
