#include "kesto/ingestion/code_loader.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/document_caps.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

bool is_excluded_dir(std::string_view name) {
  return std::find(EXCLUDE_DIRS.begin(), EXCLUDE_DIRS.end(), name) != EXCLUDE_DIRS.end();
}

std::string_view last_component(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::optional<std::string> language_of_name(std::string_view name) {
  std::string suffix = text::lower(name_suffix(name));
  if (suffix.empty()) return std::nullopt;
  for (const auto& [ext, label] : EXTENSION_LANGUAGE) {
    if (ext == suffix) return std::string(label);
  }
  return std::nullopt;
}

// Whether the code walk would read the entry as a file of its own, its size aside.
bool is_code_candidate(const stdfs::path& source_dir, const stdfs::path& real_root, const TreeEntry& entry) {
  return !entry.is_directory && language_of_name(last_component(entry.rel)) && !code_detail::is_excluded(entry.rel) &&
         is_confined_regular_file(source_dir, real_root, entry);
}

}  // namespace

namespace code_detail {

std::set<std::string> inner_links(const stdfs::path& source_dir, const stdfs::path& real_root,
                                  const std::vector<TreeEntry>& entries) {
  // The listing already tells links apart: a tree without one costs nothing more.
  const bool any_link = std::any_of(entries.begin(), entries.end(), [&](const TreeEntry& entry) {
    return entry.is_link && is_code_candidate(source_dir, real_root, entry);
  });
  if (!any_link) return {};
  std::vector<std::string> rels;
  std::vector<stdfs::path> paths;
  for (const TreeEntry& entry : entries) {
    if (!is_code_candidate(source_dir, real_root, entry)) continue;
    rels.push_back(entry.rel);
    paths.push_back(join_rel(source_dir, entry.rel));
  }
  const std::set<stdfs::path> links = fs::links_to_listed(paths);
  std::set<std::string> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (links.count(paths[i]) != 0) out.insert(rels[i]);
  }
  return out;
}

bool is_excluded(std::string_view rel) {
  std::size_t start = 0;
  while (true) {
    auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    if (is_excluded_dir(rel.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  std::string name = text::lower(rel.substr(start));
  for (auto suffix : EXCLUDE_SUFFIXES) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace code_detail

std::optional<std::string> language_for(const stdfs::path& path) {
  return language_of_name(path.filename().string());
}

PathSequence iter_code_files(const stdfs::path& source_dir) {
  struct State {
    bool listed = false;
    stdfs::path real_root;
    std::vector<TreeEntry> entries;
    std::set<std::string> inner_links;
    std::size_t pos = 0;
  };
  auto state = std::make_shared<State>();
  return PathSequence([state, source_dir]() -> std::optional<stdfs::path> {
    if (!state->listed) {
      if (!is_folder(source_dir)) throw FileNotFoundError("code source not found: " + source_dir.string());
      state->real_root = real_root_of(source_dir);
      // Excluded folders are left out while listing: nothing below them could pass.
      state->entries =
          list_tree(source_dir, [](const std::string& rel) { return !is_excluded_dir(last_component(rel)); });
      std::sort(state->entries.begin(), state->entries.end(),
                [](const TreeEntry& a, const TreeEntry& b) { return component_less(a.rel, b.rel); });
      state->inner_links = code_detail::inner_links(source_dir, state->real_root, state->entries);
      state->listed = true;
    }
    while (state->pos < state->entries.size()) {
      const TreeEntry& entry = state->entries[state->pos++];
      if (!is_code_candidate(source_dir, state->real_root, entry)) continue;
      if (entry.is_link && state->inner_links.count(entry.rel) != 0) continue;
      stdfs::path path = join_rel(source_dir, entry.rel);
      std::error_code ec;
      auto size = stdfs::file_size(path, ec);
      if (ec || size > MAX_FILE_BYTES) continue;
      return path;
    }
    state->entries.clear();
    state->entries.shrink_to_fit();
    state->inner_links.clear();
    return std::nullopt;
  });
}

std::size_t CodeTreeSkips::files() const {
  std::size_t n = oversized.size() + excluded_endings + not_regular + inner_links + empty.size();
  for (const auto& [ext, count] : by_extension) n += count;
  return n;
}

// The size up to which the survey reads a file to tell whether it is blank.
constexpr std::uintmax_t kBlankProbeBytes = 256;

CodeTreeSkips survey_code_tree(const stdfs::path& source_dir) {
  CodeTreeSkips skips;
  if (!is_folder(source_dir)) return skips;
  const stdfs::path real_root = real_root_of(source_dir);
  std::vector<std::string> excluded;
  std::vector<TreeEntry> entries = list_tree(source_dir, [&](const std::string& rel) {
    if (!is_excluded_dir(last_component(rel))) return true;
    excluded.push_back(rel);
    return false;
  });
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return component_less(a.rel, b.rel); });
  std::sort(excluded.begin(), excluded.end(), component_less);
  skips.excluded_folders = std::move(excluded);
  const std::set<std::string> inner = code_detail::inner_links(source_dir, real_root, entries);
  // A link to a folder is not entered and holds no file of its own to tell.
  auto folder_link = [&](const TreeEntry& entry) {
    std::error_code ec;
    return entry.is_link && stdfs::is_directory(join_rel(source_dir, entry.rel), ec);
  };
  for (const TreeEntry& entry : entries) {
    if (entry.is_directory) continue;
    const std::string_view name = last_component(entry.rel);
    if (!language_of_name(name)) {
      if (entry.is_regular || is_confined_regular_file(source_dir, real_root, entry)) {
        ++skips.by_extension[text::lower(name_suffix(name))];
      } else if (!folder_link(entry)) {
        ++skips.not_regular;
      }
      continue;
    }
    if (!is_confined_regular_file(source_dir, real_root, entry)) {
      if (!folder_link(entry)) ++skips.not_regular;
      continue;
    }
    if (code_detail::is_excluded(entry.rel)) {
      ++skips.excluded_endings;
      continue;
    }
    if (entry.is_link && inner.count(entry.rel) != 0) {
      ++skips.inner_links;
      continue;
    }
    std::error_code ec;
    const auto size = stdfs::file_size(join_rel(source_dir, entry.rel), ec);
    if (!ec && size > MAX_FILE_BYTES) skips.oversized.push_back(entry.rel);
    // Only a short file can be blank enough to give no document; longer ones are not read.
    if (!ec && size <= kBlankProbeBytes) {
      try {
        if (size == 0 || text::is_blank(fs::read_bytes(join_rel(source_dir, entry.rel))))
          skips.empty.push_back(entry.rel);
      } catch (const std::exception&) {
        // Unreadable now: the run itself tells that.
      }
    }
  }
  return skips;
}

std::optional<Document> parse_code(const stdfs::path& path, const stdfs::path& root) {
  try {
    return parse_code_checked(path, root);
  } catch (const OSError&) {
    return std::nullopt;
  } catch (const DocumentSkipped& e) {
    get_logger("kesto").warning("skipping %s: %s", path.filename().string(), e.what());
    return std::nullopt;
  }
}

std::optional<Document> parse_code_checked(const stdfs::path& path, const stdfs::path& root) {
  std::string rel = relative_posix(path, root);
  const std::string bytes = read_document_bytes(path, root);
  std::string_view body = drop_bom(bytes);
  if (!text::is_valid_utf8(body)) return std::nullopt;
  std::string content = text::normalize_newlines(body);
  std::string name = path.filename().string();
  auto language = language_of_name(name);
  auto loc = static_cast<std::int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  Metadata meta = Metadata::object();
  meta["kind"] = "code";
  meta["language"] = language ? *language : "text";
  meta["path"] = rel;
  meta["ext"] = text::lower(name_suffix(name));
  meta["loc"] = loc;
  return Document(rel, std::move(content), std::move(meta));
}

DocumentSequence iter_code_docs(const stdfs::path& source_dir) {
  auto paths = std::make_shared<PathSequence>(iter_code_files(source_dir));
  return DocumentSequence([paths, source_dir]() -> std::optional<Document> {
    while (auto path = paths->next()) {
      auto doc = parse_code(*path, source_dir);
      if (doc && !text::is_blank(doc->text())) return doc;
    }
    return std::nullopt;
  });
}

std::vector<Document> load_code(const stdfs::path& source_dir) {
  return iter_code_docs(source_dir).collect();
}

}  // namespace kesto::ingestion
