#define PCRE2_CODE_UNIT_WIDTH 8
#include "kesto/graph/canonicalize.hpp"

#include <pcre2.h>

#include <array>
#include <unordered_map>
#include <utility>

#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::graph {

namespace {

// Ids and type names come from documents and model answers; bytes that are not UTF-8 must make
// a pattern fail to match rather than raise.
constexpr unsigned kTolerant = PCRE2_MATCH_INVALID_UTF;

// Alias -> canonical name, from rows of a canonical name and its aliases (unused slots null).
template <std::size_t N, std::size_t K>
std::unordered_map<std::string, std::string> alias_map(
    const std::array<std::pair<const char*, std::array<const char*, K>>, N>& rows) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [canonical, keys] : rows) {
    for (const char* key : keys) {
      if (key) out.emplace(key, canonical);
    }
  }
  return out;
}

const std::unordered_map<std::string, std::string>& type_aliases() {
  static const std::unordered_map<std::string, std::string> aliases = [] {
    const std::array<std::pair<const char*, std::array<const char*, 6>>, 8> rows = {{
        {"WorkItem", {"workitem", "task", "feature", "pbi", "productbacklogitem", "story"}},
        {"Spec", {"userstory", "spec", "specification", "requirement", nullptr, nullptr}},
        {"Bug", {"bug", "defect", "issue", "incident", nullptr, nullptr}},
        {"Adr", {"adr", "architecturedecisionrecord", "decision", nullptr, nullptr, nullptr}},
        {"File", {"file", "sourcefile", "module", "path", nullptr, nullptr}},
        {"Person", {"person", "developer", "contributor", "author", "owner", nullptr}},
        {"Epic", {"epic", "theme", "initiative", nullptr, nullptr, nullptr}},
        {"Area", {"area", "domain", "subsystem", "component", nullptr, nullptr}},
    }};
    return alias_map(rows);
  }();
  return aliases;
}

const std::unordered_map<std::string, std::string>& edge_aliases() {
  static const std::unordered_map<std::string, std::string> aliases = [] {
    const std::array<std::pair<const char*, std::array<const char*, 4>>, 11> rows = {{
        {"parent_of", {"parent", "parent_of", "child_of", "has_child"}},
        {"mentions", {"mention", "mentions", nullptr, nullptr}},
        {"references", {"references", "reference", "cites", nullptr}},
        {"blocks", {"block", "blocks", nullptr, nullptr}},
        {"blocked_by", {"blocked_by", "blocked", nullptr, nullptr}},
        {"implements", {"implement", "implements", "implementedby", "implemented_by"}},
        {"fixes", {"fix", "fixes", "fixed_by", nullptr}},
        {"touches", {"touch", "touches", "modifies", "edits"}},
        {"affects", {"affect", "affects", "impacts", nullptr}},
        {"depends_on", {"depend", "depends", "depends_on", "requires"}},
        {"derives_from", {"derives_from", "derived_from", "supersedes", "extends"}},
    }};
    return alias_map(rows);
  }();
  return aliases;
}

const Regex& type_separators() {
  static const Regex re(R"([\s_\-]+)", kTolerant);
  return re;
}

const Regex& edge_separators() {
  static const Regex re(R"([\s\-]+)", kTolerant);
  return re;
}

// The id pattern of each canonical node type; patterns must match the whole id.
const Regex* id_pattern(std::string_view type) {
  static const Regex work_item(R"(WI-\d+)", kTolerant);
  static const Regex bug(R"(BUG-\d+)", kTolerant);
  static const Regex adr(R"(ADR-\d+)", PCRE2_CASELESS | kTolerant);
  static const Regex epic(R"(EPIC-\d+)", PCRE2_CASELESS | kTolerant);
  static const Regex spec(R"([A-Z][A-Z0-9-]*)", kTolerant);
  static const Regex file(R"(FILE-.+)", kTolerant);
  static const Regex person(R"(PERSON-.+)", kTolerant);
  static const Regex area(R"(AREA-[a-z0-9-]+)", kTolerant);
  if (type == "WorkItem") return &work_item;
  if (type == "Bug") return &bug;
  if (type == "Adr") return &adr;
  if (type == "Epic") return &epic;
  if (type == "Spec") return &spec;
  if (type == "File") return &file;
  if (type == "Person") return &person;
  if (type == "Area") return &area;
  return nullptr;
}

const Regex& generic_id() {
  static const Regex re(R"([A-Z][A-Z0-9_]*-.+)", kTolerant);
  return re;
}

const Regex& spec_prefix() {
  // Matched against the whole id, so the tail may be anything, line breaks included.
  static const Regex re(R"([A-Z][A-Z0-9]{1,5}-.*)", PCRE2_DOTALL | kTolerant);
  return re;
}

std::string capitalize(std::string_view piece) {
  std::u32string cps = text::decode(piece);
  if (cps.empty()) return {};
  std::string first;
  text::append_utf8(first, cps[0]);
  return text::upper(first) + text::lower(text::encode(std::u32string_view(cps).substr(1)));
}

}  // namespace

const std::set<std::string>& canonical_node_types() {
  static const std::set<std::string> types = {"WorkItem", "Spec", "Bug", "Adr", "File", "Person", "Epic", "Area"};
  return types;
}

const std::set<std::string>& canonical_edge_types() {
  static const std::set<std::string> types = {"parent_of",  "mentions",   "blocks",      "blocked_by",
                                              "implements", "fixes",      "touches",     "references",
                                              "affects",    "depends_on", "derives_from"};
  return types;
}

std::string canonicalize_type(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return "Unknown";
  std::string trimmed = text::strip(*raw);
  std::string key = type_separators().replace(text::lower(trimmed), [](const Regex::Match&) { return std::string(); });
  auto it = type_aliases().find(key);
  if (it != type_aliases().end()) return it->second;

  std::string joined;
  std::size_t last = 0;
  auto add_piece = [&](std::string_view piece) {
    if (!piece.empty()) joined += capitalize(piece);
  };
  for (const auto& m : type_separators().find_all(trimmed)) {
    add_piece(std::string_view(trimmed).substr(last, m.start() - last));
    last = m.end();
  }
  add_piece(std::string_view(trimmed).substr(last));
  return joined.empty() ? "Unknown" : joined;
}

std::string canonicalize_edge_type(std::optional<std::string_view> raw) {
  if (!raw || text::is_blank(*raw)) return "related_to";
  std::string key =
      edge_separators().replace(text::lower(text::strip(*raw)), [](const Regex::Match&) { return std::string("_"); });
  auto it = edge_aliases().find(key);
  return it != edge_aliases().end() ? it->second : key;
}

bool is_canonical_type(std::string_view type) {
  return canonical_node_types().count(std::string(type)) > 0;
}

bool is_canonical_edge(std::string_view type) {
  return canonical_edge_types().count(std::string(type)) > 0;
}

bool is_valid_id(std::string_view node_id, std::optional<std::string_view> type) {
  if (node_id.empty()) return false;
  if (type && !type->empty()) {
    if (const Regex* pattern = id_pattern(*type)) return pattern->full_match(node_id);
  }
  return generic_id().full_match(node_id);
}

bool is_valid_id(const Value& node_id, std::optional<std::string_view> type) {
  if (!node_id.is_string()) return false;
  return is_valid_id(std::string_view(node_id.get_ref<const std::string&>()), type);
}

std::optional<std::string> infer_type_from_id(std::string_view node_id) {
  if (node_id.empty()) return std::nullopt;
  static const std::array<std::pair<std::string_view, const char*>, 7> prefixes = {{
      {"WI-", "WorkItem"},
      {"BUG-", "Bug"},
      {"ADR-", "Adr"},
      {"EPIC-", "Epic"},
      {"FILE-", "File"},
      {"PERSON-", "Person"},
      {"AREA-", "Area"},
  }};
  for (const auto& [prefix, type] : prefixes) {
    if (node_id.substr(0, prefix.size()) == prefix) return std::string(type);
  }
  if (spec_prefix().full_match(node_id)) return std::string("Spec");
  return std::nullopt;
}

}  // namespace kesto::graph
