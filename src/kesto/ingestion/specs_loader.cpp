#include "kesto/ingestion/specs_loader.hpp"

#include "kesto/preingest/source_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/lifecycle.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/document_caps.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto");
}

struct SectionKey {
  const char* heading;
  const char* key;
};

constexpr std::array<SectionKey, 9> kH2ToMetadata{{
    {"user story", "user_story"},
    {"acceptance criteria", "acceptance_criteria"},
    {"context", "context"},
    {"decision", "decision"},
    {"consequences", "consequences"},
    {"goals", "goals"},
    {"constraints", "constraints"},
    {"stories in scope", "stories_in_scope"},
    {"acceptance summary", "acceptance_summary"},
}};

constexpr std::array<SectionKey, 3> kTestScenarioH3{{
    {"happy path", "test_scenarios_happy"},
    {"error path", "test_scenarios_error"},
    {"edge case", "test_scenarios_edge"},
}};

const std::vector<std::string>* required_keys(std::string_view kind) {
  static const std::vector<std::string> story{"user_story",           "acceptance_criteria", "test_scenarios_happy",
                                              "test_scenarios_error", "test_scenarios_edge", "acceptance_summary"};
  static const std::vector<std::string> adr{"context", "decision", "consequences"};
  static const std::vector<std::string> epic{"goals", "stories_in_scope"};
  if (kind == "story") return &story;
  if (kind == "adr") return &adr;
  if (kind == "epic") return &epic;
  return nullptr;
}

bool has_text_test_pass(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  std::size_t total = 0;
  bool ok = true;
  while (total < sizeof buf) {
    ssize_t n = ::read(fd, buf + total, sizeof buf - total);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && std::find(buf, buf + total, '\0') == buf + total;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string read_spec_text(const stdfs::path& path, const std::optional<stdfs::path>& inside = std::nullopt) {
  std::string bytes = read_document_bytes(path, inside);
  std::string_view body = drop_bom(bytes);
  if (text::is_valid_utf8(body)) return text::normalize_newlines(body);
  return text::normalize_newlines(latin1_to_utf8(bytes));
}

struct Split {
  YamlValue meta = YamlValue::mapping();
  std::string body;
};

// `rel` names the file in the warning of malformed front matter; none: no warning (a caller that
// only peeks at the id leaves the telling to the parse that builds the document).
Split split_frontmatter(const std::string& raw, const std::optional<std::string>& rel) {
  auto block = match_front_matter(raw);
  if (!block) return {YamlValue::mapping(), raw};
  YamlValue loaded;
  try {
    loaded = parse_yaml(block->front);
  } catch (const YamlError& e) {
    if (rel) logger().warning("malformed YAML frontmatter — indexing body only: %s: %s", *rel, e.what());
    return {YamlValue::mapping(), block->body};
  }
  if (!is_set(loaded)) return {YamlValue::mapping(), block->body};
  if (!loaded.is_mapping()) return {YamlValue::mapping(), raw};
  return {std::move(loaded), block->body};
}

std::string related_ids(const YamlValue& value) {
  if (!value.is_sequence()) return text_form(value);
  std::vector<std::string> parts;
  for (const auto& item : value.items()) parts.push_back(text_form(item));
  return text::join(parts, ", ");
}

bool field_set(const YamlValue& meta, std::string_view key) {
  const YamlValue* v = meta.find(key);
  return v && is_set(*v);
}

}  // namespace

bool is_spec_file(const stdfs::path& path) {
  std::string suffix = name_suffix(path.filename().string());
  if (suffix.empty()) return has_text_test_pass(path);
  return text::lower(suffix) == ".md";
}

PathSequence iter_spec_files(const stdfs::path& source_dir, PathFilter path_filter) {
  return walk_corpus(source_dir, "specs", [](const stdfs::path& path) { return is_spec_file(path); },
                     {.path_filter = std::move(path_filter)});
}

namespace specs_detail {

stdfs::path kind_root(const stdfs::path& path, const stdfs::path& root) {
  std::error_code ec;
  const stdfs::path index = root.parent_path() / (root.filename().string() + ".sources.json");
  if (root.filename().empty() || !stdfs::is_regular_file(index, ec)) return root;
  const stdfs::path rel = path.lexically_relative(root);
  if (rel.empty() || std::distance(rel.begin(), rel.end()) < 2) return root;
  return root / *rel.begin();
}

std::string shown_name(const stdfs::path& path, const stdfs::path& root) {
  const std::string rel = relative_posix(path, root);
  const stdfs::path key_root = kind_root(path, root);
  if (key_root == root) return rel;
  try {
    const Value index = json::parse(fs::read_utf8(root.parent_path() / (root.filename().string() + ".sources.json")));
    const Value& record = index.at("sources").at(key_root.filename().string());
    const stdfs::path folder = preingest::source_index::recorded_folder(record.at("path").get<std::string>());
    return (folder / path.lexically_relative(key_root)).string();
  } catch (const std::exception&) {
    return rel;
  }
}

std::string infer_kind(const stdfs::path& path, const stdfs::path& root) {
  std::string rel = relative_posix(path, root);
  if (rel.rfind("epics/", 0) == 0) return "epic";
  if (rel.rfind("stories/", 0) == 0) return "story";
  if (rel.rfind("adrs/", 0) == 0) return "adr";
  return "spec";
}

std::vector<std::pair<std::string, std::string>> extract_template_sections(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  SectionMap h2 = extract_h2_sections(body);
  for (const auto& row : kH2ToMetadata) {
    const std::string* text = find_section(h2, row.heading);
    out.emplace_back(row.key, text && !text->empty() ? *text : "");
  }
  const std::string* scenarios = find_section(h2, "test scenarios");
  SectionMap h3 = scenarios && !scenarios->empty() ? extract_h3_sections(*scenarios) : SectionMap{};
  for (const auto& row : kTestScenarioH3) {
    const std::string* text = find_section(h3, row.heading);
    out.emplace_back(row.key, text && !text->empty() ? *text : "");
  }
  return out;
}

std::string compute_compliance(std::string_view kind, const YamlValue& sections) {
  const auto* required = required_keys(kind);
  if (!required) return "n/a";
  std::size_t present = 0;
  for (const auto& key : *required) {
    const YamlValue* v = sections.find(key);
    if (v && is_set(*v) && !text::strip(text_form(*v)).empty()) ++present;
  }
  if (present == required->size()) return "full";
  return present > 0 ? "partial" : "non-compliant";
}

std::string render_indexed_text(const YamlValue& metadata, std::string_view body) {
  std::vector<std::string> lines;
  if (field_set(metadata, "title")) {
    const YamlValue* id = metadata.find("id");
    lines.push_back(
        text::strip("# " + (id ? text_form(*id) : std::string()) + " — " + text_form(*metadata.find("title"))));
  }
  if (field_set(metadata, "epic")) lines.push_back("Epic: " + text_form(*metadata.find("epic")));
  if (field_set(metadata, "related_bugs"))
    lines.push_back("Related bugs: " + related_ids(*metadata.find("related_bugs")));
  if (field_set(metadata, "related_adrs"))
    lines.push_back("Related ADRs: " + related_ids(*metadata.find("related_adrs")));
  std::string header = text::join(lines, "\n");
  if (header.empty()) return std::string(body);
  return text::strip(header + "\n\n" + std::string(body));
}

Metadata flatten_metadata(const YamlValue& metadata) {
  return flatten_mapping(metadata);
}

}  // namespace specs_detail

Document parse_spec(const stdfs::path& path, const stdfs::path& root) {
  using namespace specs_detail;
  std::string raw = read_spec_text(path, root);
  std::string rel = relative_posix(path, root);
  Split split = split_frontmatter(raw, shown_name(path, root));
  YamlValue& meta = split.meta;
  if (!meta.contains("source_file")) meta.set("source_file", YamlValue::text(rel));
  if (!meta.contains("kind")) meta.set("kind", YamlValue::text(infer_kind(path, kind_root(path, root))));
  const YamlValue* lifecycle = meta.find("lifecycle");
  Value lifecycle_value = lifecycle && !lifecycle->is_null() ? Value(text_form(*lifecycle)) : Value();
  meta.set("lifecycle", YamlValue::text(lifecycle::normalize(lifecycle_value)));
  for (auto& [key, text] : extract_template_sections(split.body)) meta.set(key, YamlValue::text(text));
  const YamlValue* kind = meta.find("kind");
  std::string kind_text = kind && is_set(*kind) ? text_form(*kind) : "";
  meta.set("template_compliance", YamlValue::text(compute_compliance(kind_text, meta)));
  const YamlValue* id = meta.find("id");
  std::string doc_id = id && is_set(*id) ? text_form(*id) : rel;
  std::string text = render_indexed_text(meta, split.body);
  return Document(std::move(doc_id), std::move(text), flatten_metadata(meta));
}

std::string spec_doc_id(const stdfs::path& path, const stdfs::path& root) {
  std::string rel = relative_posix(path, root);
  try {
    const Split split = split_frontmatter(read_spec_text(path), std::nullopt);
    const YamlValue* id = split.meta.find("id");
    if (id && is_set(*id)) return text_form(*id);
  } catch (const std::exception&) {
    // Unreadable or refused: parse_spec says why when the document is read.
  }
  return rel;
}

DocumentSequence load_specs(const stdfs::path& source_dir, PathFilter path_filter) {
  auto paths = std::make_shared<PathSequence>(iter_spec_files(source_dir, std::move(path_filter)));
  return DocumentSequence([paths, source_dir]() -> std::optional<Document> {
    while (auto path = paths->next()) {
      try {
        return parse_spec(*path, source_dir);
      } catch (const DocumentSkipped& e) {
        logger().warning("skipping %s: %s", path->filename().string(), e.what());
      }
    }
    return std::nullopt;
  });
}

}  // namespace kesto::ingestion
