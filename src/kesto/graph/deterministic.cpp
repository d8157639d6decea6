#define PCRE2_CODE_UNIT_WIDTH 8
#include "kesto/graph/deterministic.hpp"

#include <pcre2.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_set>

#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"
#include "kesto/graph/canonicalize.hpp"

namespace kesto::graph {

namespace {

Logger logger() {
  return get_logger("kesto.graph.deterministic");
}

// Source text and metadata may hold bytes that are not UTF-8; those must not match rather
// than fail the document.
constexpr unsigned kTolerant = PCRE2_MATCH_INVALID_UTF;

constexpr std::array<const char*, 10> kNodeAttrKeys = {"state",          "lifecycle", "kind",     "area_path",
                                                       "iteration_path", "severity",  "priority", "classification",
                                                       "work_item_type", "devops_url"};

struct ListField {
  const char* key;
  const char* edge_type;
  const char* prefix;
};

constexpr std::array<ListField, 6> kListFields = {{
    {"related_adrs", "references", "ADR-"},
    {"related_bugs", "references", "BUG-"},
    {"related_specs", "references", ""},
    {"related_pr", "references", "PR-"},
    {"blocks", "blocks", ""},
    {"blocked_by", "blocked_by", ""},
}};

constexpr std::array<std::pair<const char*, const char*>, 2> kPeopleFields = {{
    {"assigned_to", "assigned"},
    {"resolved_by", "resolved_by"},
}};

const Regex& list_split() {
  static const Regex re(R"([,\s]+)", kTolerant);
  return re;
}

const Regex& slug_separators() {
  static const Regex re(R"([^a-zA-Z0-9]+)", kTolerant);
  return re;
}

const Regex& code_canonical_id() {
  static const Regex re(R"(\b((?:WI|BUG|ADR|EPIC|PBI|US|OP|FC|HC|ID|RA|SID|NFR)-[\w.-]+)\b)", kTolerant);
  return re;
}

const Regex& ts_js_import() {
  static const Regex re(R"(from\s+['"](\.[^'"]+)['"])", kTolerant);
  return re;
}

const Regex& py_import() {
  static const Regex re(R"(^\s*from\s+(\.+)([\w.]*)[\s]+import)", PCRE2_MULTILINE | kTolerant);
  return re;
}

const std::unordered_set<std::string>& ts_source_exts() {
  static const std::unordered_set<std::string> exts = {"ts", "tsx", "js", "jsx", "mjs", "cjs", "vue"};
  return exts;
}

const Value* lookup(const Metadata& meta, const char* key) {
  if (!meta.is_object()) return nullptr;
  auto it = meta.find(key);
  return it == meta.end() ? nullptr : &*it;
}

bool non_empty(const Value* v) {
  return v && is_truthy(*v);
}

GraphNode placeholder(const std::string& node_id, std::string_view type, const Value* label) {
  return GraphNode(node_id, canonicalize_type(type), non_empty(label) ? str(*label) : "");
}

std::vector<std::string> split_csv(const Value& raw) {
  std::vector<std::string> out;
  if (raw.is_array()) {
    for (const auto& element : raw) {
      std::string token = text::strip(str(element));
      if (!token.empty()) out.push_back(std::move(token));
    }
  } else if (raw.is_string()) {
    const auto& s = raw.get_ref<const std::string&>();
    std::size_t last = 0;
    for (const auto& m : list_split().find_all(s)) {
      if (m.start() > last) out.push_back(s.substr(last, m.start() - last));
      last = m.end();
    }
    if (last < s.size()) out.push_back(s.substr(last));
  }
  return out;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> person_id(const std::string& raw) {
  std::string s = text::strip(raw);
  if (s.empty()) return std::nullopt;
  if (s.rfind("PERSON-", 0) == 0) return s;
  std::size_t at = s.find('@');
  if (at != std::string::npos && s.find('.', at + 1) != std::string::npos) return "PERSON-" + s;
  std::string slug = slug_separators().replace(s, [](const Regex::Match&) { return std::string("-"); });
  std::size_t begin = slug.find_first_not_of('-');
  if (begin == std::string::npos) return std::nullopt;
  std::size_t end = slug.find_last_not_of('-');
  return "PERSON-" + text::ascii_lower(slug.substr(begin, end - begin + 1));
}

std::string after_last_slash(std::string_view s) {
  std::size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// Collapses "." and ".." segments without touching the file system; empty segments and ".."
// above the first segment disappear.
std::string normalize_posix(std::string_view path) {
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out.push_back('/');
    out.append(stack[i]);
  }
  return out;
}

// The "FILE-" ids that `text` imports by relative imports, in order of first appearance.
std::vector<std::string> extract_imports(const std::string& text, const std::string& language,
                                         const std::string& rel_path) {
  std::vector<std::string> targets;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& joined) {
    std::string id = "FILE-" + normalize_posix(joined);
    if (seen.insert(id).second) targets.push_back(std::move(id));
  };
  std::size_t slash = rel_path.rfind('/');
  std::string current_dir = slash == std::string::npos ? "" : rel_path.substr(0, slash);

  if (language == "typescript" || language == "javascript") {
    for (const auto& m : ts_js_import().find_all(text)) {
      std::string raw(m.group(1));
      std::string last_segment = after_last_slash(raw);
      std::size_t dot = last_segment.rfind('.');
      std::string ext = dot == std::string::npos ? "" : last_segment.substr(dot + 1);
      if (!ts_source_exts().count(ext)) raw += ".ts";
      add(current_dir.empty() ? raw : current_dir + "/" + raw);
    }
  } else if (language == "python") {
    std::vector<std::string> base_parts;
    if (!current_dir.empty()) {
      std::size_t start = 0;
      while (true) {
        std::size_t next = current_dir.find('/', start);
        base_parts.push_back(current_dir.substr(start, next == std::string::npos ? std::string::npos : next - start));
        if (next == std::string::npos) break;
        start = next + 1;
      }
    }
    for (const auto& m : py_import().find_all(text)) {
      std::size_t level = m.group(1).size();
      std::string_view module = m.group(2);
      while (!module.empty() && module.front() == '.') module.remove_prefix(1);
      while (!module.empty() && module.back() == '.') module.remove_suffix(1);
      std::size_t up = level - 1;
      if (up > base_parts.size()) continue;  // climbs above the repository root
      std::string base;
      if (up > 0) {
        for (std::size_t i = 0; i + up < base_parts.size(); ++i) {
          if (i) base.push_back('/');
          base += base_parts[i];
        }
      } else {
        base = current_dir;
      }
      if (module.empty()) continue;  // "from . import name" names no module file
      std::string file_path(module);
      for (char& c : file_path) {
        if (c == '.') c = '/';
      }
      file_path += ".py";
      add(base.empty() ? file_path : base + "/" + file_path);
    }
  }
  return targets;
}

bool is_code(const Metadata& meta) {
  const Value* kind = lookup(meta, "kind");
  return kind && kind->is_string() && kind->get_ref<const std::string&>() == "code";
}

GraphSlice extract_code(const Document& doc) {
  const std::string file_id = document_node_id(doc);
  const Metadata& meta = doc.metadata();

  Metadata attrs = empty_metadata();
  for (const char* key : {"language", "path", "loc"}) {
    if (const Value* v = lookup(meta, key)) attrs[key] = *v;
  }
  GraphSlice slice;
  auto& [nodes, edges] = slice;
  nodes.emplace_back(file_id, "File", after_last_slash(doc.id()), std::move(attrs));

  std::unordered_set<std::string> seen;
  std::size_t refs = 0;
  std::size_t deps = 0;
  for (const auto& m : code_canonical_id().find_all(doc.text())) {
    std::string target(m.group(1));
    if (!seen.insert(target).second) continue;
    std::string type = infer_type_from_id(target).value_or("Unknown");
    nodes.push_back(placeholder(target, type, nullptr));
    edges.emplace_back(file_id, target, "references");
    ++refs;
  }

  const Value* language_value = lookup(meta, "language");
  std::string language = language_value && language_value->is_string() ? language_value->get<std::string>() : "";
  for (const auto& target : extract_imports(doc.text(), language, doc.id())) {
    if (!seen.insert(target).second) continue;
    nodes.emplace_back(target, "File", after_last_slash(std::string_view(target).substr(5)));
    edges.emplace_back(file_id, target, "depends_on");
    ++deps;
  }

  if (refs || deps) {
    logger().debug("code graph: %s \xE2\x86\x92 %d ref(s), %d dep(s)", file_id, refs, deps);
  }
  return slice;
}

}  // namespace

std::string document_node_id(const Document& doc) {
  return is_code(doc.metadata()) ? "FILE-" + doc.id() : doc.id();
}

GraphSlice extract_deterministic(const Document& doc) {
  const Metadata& meta = doc.metadata();
  if (is_code(meta)) return extract_code(doc);

  GraphSlice slice;
  std::optional<std::string> primary_type = infer_type_from_id(doc.id());
  if (!primary_type) {
    // At debug level: the graph step says once how many documents it left out.
    logger().debug("deterministic: skipping doc with non-canonical id %r", doc.id());
    return slice;
  }
  auto& [nodes, edges] = slice;

  Metadata attrs = empty_metadata();
  for (const char* key : kNodeAttrKeys) {
    const Value* v = lookup(meta, key);
    if (!v || v->is_null()) continue;
    if (v->is_string() && v->get_ref<const std::string&>().empty()) continue;
    if ((v->is_array() || v->is_object()) && v->empty()) continue;
    attrs[key] = *v;
  }
  const Value* title = lookup(meta, "title");
  nodes.emplace_back(doc.id(), *primary_type, non_empty(title) ? str(*title) : "", std::move(attrs));

  if (const Value* parent = lookup(meta, "parent_id"); non_empty(parent)) {
    std::string parent_id = str(*parent);
    std::string parent_type = infer_type_from_id(parent_id).value_or("WorkItem");
    nodes.push_back(placeholder(parent_id, parent_type, lookup(meta, "parent_title")));
    edges.emplace_back(parent_id, doc.id(), "parent_of");
  }

  if (const Value* epic = lookup(meta, "epic"); non_empty(epic)) {
    std::string epic_id = text::strip(str(*epic));
    if (epic_id.rfind("EPIC-", 0) != 0 && all_ascii_digits(epic_id)) epic_id = "EPIC-" + epic_id;
    if (is_valid_id(std::string_view(epic_id))) {
      nodes.push_back(placeholder(epic_id, "Epic", nullptr));
      edges.emplace_back(doc.id(), epic_id, "references");
    }
  }

  for (const auto& field : kListFields) {
    const Value* raw = lookup(meta, field.key);
    if (!non_empty(raw)) continue;
    const std::string prefix = field.prefix;
    for (const auto& token : split_csv(*raw)) {
      std::string target = prefix.empty() || token.rfind(prefix, 0) == 0 ? token : prefix + token;
      std::optional<std::string> type = infer_type_from_id(target);
      if (!type && !is_valid_id(std::string_view(target))) continue;
      nodes.push_back(placeholder(target, type.value_or("Unknown"), nullptr));
      edges.emplace_back(doc.id(), target, field.edge_type);
    }
  }

  if (const Value* files = lookup(meta, "files_touched")) {
    for (const auto& token : split_csv(*files)) {
      if (token.empty()) continue;
      std::string file_id = "FILE-" + token;
      Value label(token);
      nodes.push_back(placeholder(file_id, "File", &label));
      edges.emplace_back(doc.id(), file_id, "touches");
    }
  }

  for (const auto& [key, role] : kPeopleFields) {
    const Value* raw = lookup(meta, key);
    if (!non_empty(raw)) continue;
    std::string person_text = str(*raw);
    std::optional<std::string> pid = person_id(person_text);
    if (!pid) continue;
    Value label(person_text);
    nodes.push_back(placeholder(*pid, "Person", &label));
    Metadata edge_attrs = empty_metadata();
    edge_attrs["role"] = role;
    edges.emplace_back(*pid, doc.id(), "affects", std::move(edge_attrs));
  }
  return slice;
}

}  // namespace kesto::graph
