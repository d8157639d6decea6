#include "kesto/ingestion/devops_loader.hpp"

#include <algorithm>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/document_caps.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log = get_logger("kesto");
  return log;
}

bool field_set(const YamlValue& meta, std::string_view key) {
  const YamlValue* v = meta.find(key);
  return v && is_set(*v);
}

// Removes blanks and em dashes from both ends.
std::string strip_title_line(const std::string& line) {
  static const std::string dash = "\xE2\x80\x94";
  std::size_t start = 0;
  std::size_t end = line.size();
  while (true) {
    if (start < end && line[start] == ' ') {
      ++start;
    } else if (end - start >= dash.size() && line.compare(start, dash.size(), dash) == 0) {
      start += dash.size();
    } else {
      break;
    }
  }
  while (true) {
    if (end > start && line[end - 1] == ' ') {
      --end;
    } else if (end - start >= dash.size() && line.compare(end - dash.size(), dash.size(), dash) == 0) {
      end -= dash.size();
    } else {
      break;
    }
  }
  return line.substr(start, end - start);
}

}  // namespace

namespace devops_detail {

std::pair<YamlValue, std::string> split_frontmatter(const std::string& raw) {
  auto block = match_front_matter(raw);
  if (!block) return {YamlValue::mapping(), raw};
  YamlValue loaded = parse_yaml(block->front);
  if (!is_set(loaded)) return {YamlValue::mapping(), block->body};
  if (!loaded.is_mapping()) return {YamlValue::mapping(), raw};
  return {std::move(loaded), block->body};
}

std::string render_indexed_text(const YamlValue& metadata, std::string_view body) {
  std::vector<std::string> lines;
  if (field_set(metadata, "title")) {
    const YamlValue* id = metadata.find("id");
    lines.push_back(
        strip_title_line("# " + (id ? text_form(*id) : std::string()) + " — " + text_form(*metadata.find("title"))));
  }
  if (field_set(metadata, "work_item_type")) {
    std::string line = "Type: " + text_form(*metadata.find("work_item_type"));
    if (field_set(metadata, "state")) line += " | State: " + text_form(*metadata.find("state"));
    lines.push_back(line);
  }
  if (field_set(metadata, "parent_title")) lines.push_back("Parent: " + text_form(*metadata.find("parent_title")));
  if (field_set(metadata, "assigned_to")) lines.push_back("Assigned to: " + text_form(*metadata.find("assigned_to")));
  if (lines.empty()) return std::string(body);
  return text::strip(text::join(lines, "\n") + "\n\n" + std::string(body));
}

Metadata flatten_metadata(const YamlValue& metadata) {
  return flatten_mapping(metadata);
}

}  // namespace devops_detail

PathSequence iter_devops_files(const stdfs::path& source_dir, PathFilter path_filter) {
  return walk_corpus(source_dir, "devops",
                     [](const stdfs::path& path) {
                       return path.filename().string().size() >= 3 && path.filename().string().ends_with(".md");
                     },
                     {.path_filter = std::move(path_filter), .component_order = true});
}

Document parse_devops(const stdfs::path& path, const stdfs::path& root) {
  using namespace devops_detail;
  std::string raw = read_corpus_text(path, root);
  auto [meta, body] = split_frontmatter(raw);
  std::string rel = relative_posix(path, root);
  if (!meta.contains("source_file")) meta.set("source_file", YamlValue::text(rel));
  const YamlValue* id = meta.find("id");
  std::string doc_id = id && is_set(*id) ? text_form(*id) : rel;
  std::string text = render_indexed_text(meta, body);
  return Document(std::move(doc_id), std::move(text), flatten_metadata(meta));
}

std::vector<Document> load_devops(const stdfs::path& source_dir, PathFilter path_filter) {
  std::vector<Document> out;
  auto paths = iter_devops_files(source_dir, std::move(path_filter));
  while (auto path = paths.next()) {
    try {
      out.push_back(parse_devops(*path, source_dir));
    } catch (const DocumentSkipped& e) {
      logger().warning("skipping %s: %s", path->filename().string(), e.what());
    }
  }
  return out;
}

std::string devops_doc_id(const stdfs::path& path, const stdfs::path& root) {
  return parse_devops(path, root).id();
}

}  // namespace kesto::ingestion
