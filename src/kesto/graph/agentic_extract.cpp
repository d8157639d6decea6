#include "kesto/graph/agentic_extract.hpp"

#include <set>
#include <tuple>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::graph::agentic {

namespace {

const Logger& logger() {
  static const Logger log = get_logger("kesto.graph.extractor");
  return log;
}

bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

const Value& member(const Value& object, const char* key) {
  static const Value none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The items of a "nodes" or "edges" value: a non-empty array's elements; nothing for an empty
// value, a text or an object (whose elements are no node objects).
std::vector<const Value*> items_of(const Value& value, const char* what) {
  std::vector<const Value*> items;
  if ((value.is_boolean() && value.get<bool>()) || (value.is_number() && value.get<double>() != 0.0)) {
    throw TypeError(std::string("'") + what + "' of the answer is not a list: " + repr(value));
  }
  if (value.is_array()) {
    for (const auto& item : value) items.push_back(&item);
  }
  return items;
}

// A type value for canonicalisation: no value when absent or empty, the text when text.
std::optional<std::string> raw_type(const Value& value, const char* what) {
  if (!truthy(value)) return std::nullopt;
  if (!value.is_string()) throw TypeError(std::string(what) + " type is not text: " + repr(value));
  return value.get<std::string>();
}

// An id or endpoint as text, trimmed; a value that is not text gives no id.
std::optional<std::string> id_text(const Value& value) {
  if (!truthy(value)) return std::string();
  if (!value.is_string()) return std::nullopt;
  return text::strip(value.get_ref<const std::string&>());
}

Metadata attrs_of(const Value& item) {
  const Value& attrs = member(item, "attrs");
  return attrs.is_object() ? attrs : Metadata::object();
}

}  // namespace

const std::vector<std::string>& EXCERPT_KEYS() {
  static const std::vector<std::string> keys{"id",        "title",       "work_item_type", "state",
                                             "kind",      "parent_id",   "parent_title",   "epic",
                                             "area_path", "assigned_to", "severity"};
  return keys;
}

bool is_agentic_eligible(const Document& doc) {
  return doc.id().rfind("WI-", 0) == 0 || doc.id().rfind("BUG-", 0) == 0;
}

std::string safe_dump(const Value& value) {
  try {
    return json::dump(value, json::Style{2, false, false, {}, {}});
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string build_prompt(const std::string& prompt_template, const Document& doc) {
  Value excerpt = Value::object();
  for (const auto& key : EXCERPT_KEYS()) {
    auto it = doc.metadata().find(key);
    if (it != doc.metadata().end() && truthy(*it)) excerpt[key] = *it;
  }
  return prompt_template + "\n\n---\n\n## Document\n\n**id**: " + doc.id() + "\n**metadata** (excerpt):\n```json\n" +
         safe_dump(excerpt) + "\n```\n\n**body**:\n```\n" + doc.text() + "\n```\n";
}

Slice parse_agent_output(const Value& data, const std::string& doc_id, const Vocabulary& vocabulary) {
  Slice out;
  std::set<std::string> node_ids;
  for (const Value* item : items_of(member(data, "nodes"), "nodes")) {
    if (!item->is_object()) continue;
    const Value& raw_id = member(*item, "id");
    auto id = id_text(raw_id);
    if (!id || !vocabulary.is_valid_id(*id)) {
      logger().info("agent: dropping node with invalid id %r (doc=%s)", id ? Value(*id) : raw_id, doc_id);
      continue;
    }
    auto type = raw_type(member(*item, "type"), "node");
    std::string node_type = vocabulary.canonicalize_type(type ? std::optional<std::string_view>(*type) : std::nullopt);
    const Value& raw_label = member(*item, "label");
    std::string label = truthy(raw_label) ? str(raw_label) : std::string();
    out.first.emplace_back(*id, std::move(node_type), std::move(label), attrs_of(*item));
    node_ids.insert(*id);
  }
  for (const Value* item : items_of(member(data, "edges"), "edges")) {
    if (!item->is_object()) continue;
    auto from = id_text(member(*item, "from"));
    auto to = id_text(member(*item, "to"));
    auto type = raw_type(member(*item, "type"), "edge");
    std::string edge_type =
        vocabulary.canonicalize_edge_type(type ? std::optional<std::string_view>(*type) : std::nullopt);
    if (!from || !to || node_ids.count(*from) == 0 || node_ids.count(*to) == 0) {
      logger().info("agent: dropping edge %s -[%s]-> %s on %s (endpoint(s) not in extracted nodes)",
                    from ? Value(*from) : member(*item, "from"), edge_type, to ? Value(*to) : member(*item, "to"),
                    doc_id);
      continue;
    }
    out.second.emplace_back(*from, *to, std::move(edge_type), attrs_of(*item));
  }
  return out;
}

Slice merge(const Slice& deterministic, const Slice& agent) {
  Slice out = deterministic;
  std::set<std::string> ids;
  for (const auto& node : deterministic.first) ids.insert(node.id());
  for (const auto& node : agent.first) {
    if (ids.insert(node.id()).second) out.first.push_back(node);
  }
  std::set<std::tuple<std::string, std::string, std::string>> triples;
  for (const auto& edge : deterministic.second) triples.emplace(edge.from_id(), edge.to_id(), edge.type());
  for (const auto& edge : agent.second) {
    if (triples.emplace(edge.from_id(), edge.to_id(), edge.type()).second) out.second.push_back(edge);
  }
  return out;
}

Slice extract_with_model(const Document& doc, Slice deterministic, const std::string& prompt_template,
                         const ModelJsonCall& model, const Vocabulary& vocabulary) {
  if (!model || !is_agentic_eligible(doc)) return deterministic;
  std::optional<Value> answer;
  try {
    answer = model(build_prompt(prompt_template, doc));
  } catch (const std::exception& e) {
    logger().warning("agentic extraction raised on %s: %s", doc.id(), e.what());
    return deterministic;
  }
  if (!answer || !answer->is_object()) {
    logger().info("agentic extraction returned no JSON for %s", doc.id());
    return deterministic;
  }
  Slice agent;
  try {
    agent = parse_agent_output(*answer, doc.id(), vocabulary);
  } catch (const std::exception& e) {
    // A malformed answer costs the model's share only; the deterministic slice stands.
    logger().warning("agentic extraction raised on %s: %s", doc.id(), e.what());
    return deterministic;
  }
  return merge(deterministic, agent);
}

}  // namespace kesto::graph::agentic
