#include "kesto/ingestion/bugs_loader.hpp"

#include <algorithm>
#include <cctype>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/document_caps.hpp"
#include "kesto/ingestion/file_names.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log = get_logger("kesto");
  return log;
}

constexpr const char* kMetadataPassThrough[] = {"severity",     "epic",        "status",
                                                "related_spec", "related_adr", "related_pr"};

Value read_record(const stdfs::path& path, const std::optional<stdfs::path>& inside = std::nullopt) {
  std::string bytes = read_document_bytes(path, inside);
  std::string_view body = drop_bom(bytes);
  text::require_utf8(body, path.string());
  Value record = json::parse(body);
  if (!record.is_object()) throw TypeError("bug file " + quote(path.string()) + " does not hold a JSON object");
  return record;
}

std::string id_of(const Value& record, const stdfs::path& path) {
  auto it = record.find("id");
  if (it != record.end() && is_truthy(*it)) return str(*it);
  std::string name = escape_name(path.filename().native());
  return name.substr(0, name.size() - name_suffix(name).size());
}

// The items of a list-of-text field; null or a missing key give none, a single text one item.
std::vector<std::string> text_items(const Value& record, const char* key) {
  std::vector<std::string> out;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
    return out;
  }
  if (!it->is_array()) throw TypeError(std::string(key) + " must be a list of text, not " + repr(*it));
  for (const auto& item : *it) {
    if (!item.is_string()) throw TypeError(std::string(key) + " items must be text, not " + repr(item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string title_of(const Value& record) {
  auto it = record.find("title");
  if (it == record.end()) return "";
  if (!it->is_string()) throw TypeError("title must be text, not " + repr(*it));
  return it->get<std::string>();
}

std::string section_name(std::string_view key) {
  std::string out;
  bool start = true;
  for (char c : key) {
    if (c == '_') {
      out.push_back(' ');
      start = true;
    } else {
      out.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      start = false;
    }
  }
  return out;
}

std::string render_indexed_text(const std::string& bug_id, const Value& record, const std::string& title,
                                const std::vector<std::string>& files, const std::vector<std::string>& tags) {
  std::vector<std::string> blocks{"# " + bug_id + " — " + text::strip(title)};
  for (const char* key : {"symptom", "root_cause", "fix_summary"}) {
    auto it = record.find(key);
    if (it == record.end() || !is_truthy(*it)) continue;
    blocks.push_back("## " + section_name(key) + "\n" + str(*it));
  }
  if (!tags.empty()) blocks.push_back("## Pattern Tags\n" + text::join(tags, ", "));
  if (!files.empty()) {
    std::vector<std::string> lines;
    for (const auto& f : files) lines.push_back("- " + f);
    blocks.push_back("## Files Touched\n" + text::join(lines, "\n"));
  }
  return text::join(blocks, "\n\n");
}

Value field_or_empty(const Value& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Value("") : *it;
}

}  // namespace

PathSequence iter_bug_files(const stdfs::path& source_dir, PathFilter path_filter) {
  return walk_corpus(source_dir, "bugs",
                     [](const stdfs::path& path) {
                       return path.filename().string().size() >= 5 && path.filename().string().ends_with(".json");
                     },
                     {.path_filter = std::move(path_filter), .component_order = true});
}

Document parse_bug(const stdfs::path& path, const std::optional<stdfs::path>& inside) {
  Value record = read_record(path, inside);
  std::string bug_id = id_of(record, path);
  std::string title = title_of(record);
  std::vector<std::string> files = text_items(record, "files_touched");
  std::vector<std::string> tags = text_items(record, "pattern_tags");
  std::string text = render_indexed_text(bug_id, record, title, files, tags);

  Metadata meta = Metadata::object();
  meta["kind"] = "bug";
  meta["bug_id"] = bug_id;
  meta["title"] = title;
  for (const char* key : kMetadataPassThrough) meta[key] = field_or_empty(record, key);
  meta["files_touched"] = text::join(files, ", ");
  meta["pattern_tags"] = text::join(tags, ", ");
  meta["resolved"] = field_or_empty(record, "resolved");
  meta["resolved_by"] = field_or_empty(record, "resolved_by");
  return Document(bug_id, std::move(text), std::move(meta));
}

DocumentSequence load_bugs(const stdfs::path& source_dir, PathFilter path_filter) {
  auto paths = std::make_shared<PathSequence>(iter_bug_files(source_dir, std::move(path_filter)));
  return DocumentSequence([paths, source_dir]() -> std::optional<Document> {
    while (auto path = paths->next()) {
      try {
        return parse_bug(*path, source_dir);
      } catch (const DocumentSkipped& e) {
        logger().warning("skipping %s: %s", path->filename().string(), e.what());
      }
    }
    return std::nullopt;
  });
}

std::string bug_doc_id(const stdfs::path& path) {
  return id_of(read_record(path), path);
}

}  // namespace kesto::ingestion
