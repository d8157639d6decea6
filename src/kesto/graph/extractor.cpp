#include "kesto/graph/extractor.hpp"

#include <array>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/core/text.hpp"
#include "kesto/graph/canonicalize.hpp"

namespace kesto::graph {

namespace {

Logger logger() {
  return get_logger("kesto.graph.extractor");
}

constexpr std::array<const char*, 11> kExcerptKeys = {"id",        "title",       "work_item_type", "state",
                                                      "kind",      "parent_id",   "parent_title",   "epic",
                                                      "area_path", "assigned_to", "severity"};

constexpr const char* kFence = "```";

// Only work items and bugs have bodies worth a model's reading; the front matter of every other
// kind already declares its cross-references.
bool is_agentic_eligible(const Document& doc) {
  const std::string& id = doc.id();
  return id.rfind("WI-", 0) == 0 || id.rfind("BUG-", 0) == 0;
}

std::string safe_dump(const Value& obj) {
  try {
    return json::dump(obj, json::Style{.indent = 2, .ensure_ascii = false});
  } catch (const std::exception&) {
    return "{}";
  }
}

const Value* member(const Value& item, const char* key) {
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

// The items of an answer's "nodes" or "edges" value that can be nodes or edges: the objects
// of a non-empty array. A value that is a text or a map holds no objects to walk; true or a
// non-zero number cannot be walked at all.
std::vector<const Value*> walk(const Value& data, const char* key) {
  std::vector<const Value*> items;
  const Value* v = member(data, key);
  if (!v || !is_truthy(*v)) return items;
  if (v->is_boolean() || v->is_number()) {
    throw TypeError("the answer's " + quote(key) + " value " + repr(*v) + " is not a list");
  }
  if (v->is_array()) {
    for (const auto& item : *v) items.push_back(&item);
  }
  return items;
}

// An id or endpoint of the answer: a text trimmed; an empty value gives ""; any other value
// its printed form, which never has the shape of an id.
std::string id_text(const Value* v) {
  if (!v || !is_truthy(*v)) return "";
  if (v->is_string()) return text::strip(v->get_ref<const std::string&>());
  return str(*v);
}

std::optional<std::string_view> raw_type(const Value* v) {
  if (!v || !is_truthy(*v)) return std::nullopt;
  if (!v->is_string()) throw TypeError("a type of the answer is not text: " + repr(*v));
  return std::string_view(v->get_ref<const std::string&>());
}

Metadata attrs_of(const Value& item) {
  const Value* v = member(item, "attrs");
  return v && v->is_object() ? *v : empty_metadata();
}

GraphSlice parse_agent_output(const Value& data, const std::string& doc_id) {
  GraphSlice out;
  auto& [nodes, edges] = out;
  std::unordered_set<std::string> kept_ids;

  for (const Value* item : walk(data, "nodes")) {
    if (!item->is_object()) continue;
    const Value* raw_id = member(*item, "id");
    std::string id = id_text(raw_id);
    bool text_id = !raw_id || raw_id->is_string() || !is_truthy(*raw_id);
    if (!text_id || !is_valid_id(std::string_view(id))) {
      if (text_id) {
        logger().info("agent: dropping node with invalid id %r (doc=%s)", id, doc_id);
      } else {
        logger().info("agent: dropping node with invalid id %r (doc=%s)", *raw_id, doc_id);
      }
      continue;
    }
    std::string type = canonicalize_type(raw_type(member(*item, "type")));
    const Value* raw_label = member(*item, "label");
    std::string label;
    if (raw_label && is_truthy(*raw_label)) {
      label = raw_label->is_string() ? raw_label->get<std::string>() : json::dump(*raw_label, json::message_style());
    }
    kept_ids.insert(id);
    nodes.emplace_back(std::move(id), std::move(type), std::move(label), attrs_of(*item));
  }

  for (const Value* item : walk(data, "edges")) {
    if (!item->is_object()) continue;
    std::string from = id_text(member(*item, "from"));
    std::string to = id_text(member(*item, "to"));
    std::string type = canonicalize_edge_type(raw_type(member(*item, "type")));
    if (!kept_ids.count(from) || !kept_ids.count(to)) {
      logger().info("agent: dropping edge %s -[%s]-> %s on %s (endpoint(s) not in extracted nodes)", from, type, to,
                    doc_id);
      continue;
    }
    edges.emplace_back(std::move(from), std::move(to), std::move(type), attrs_of(*item));
  }
  return out;
}

GraphSlice merge(GraphSlice det, GraphSlice agent) {
  auto& [nodes, edges] = det;
  std::unordered_set<std::string> ids;
  for (const auto& n : nodes) ids.insert(n.id());
  for (auto& n : agent.first) {
    if (ids.insert(n.id()).second) nodes.push_back(std::move(n));
  }
  std::set<std::tuple<std::string, std::string, std::string>> triples;
  for (const auto& e : edges) triples.emplace(e.from_id(), e.to_id(), e.type());
  for (auto& e : agent.second) {
    if (triples.emplace(e.from_id(), e.to_id(), e.type()).second) edges.push_back(std::move(e));
  }
  return det;
}

}  // namespace

GraphExtractor::GraphExtractor(JsonModelCall model) : model_(std::move(model)) {
  if (model_) prompt_template_ = resources::read_text(EXTRACT_PROMPT_PACKAGE, EXTRACT_PROMPT_FILE);
}

std::string GraphExtractor::build_prompt(const Document& doc) const {
  Metadata excerpt = empty_metadata();
  const Metadata& meta = doc.metadata();
  if (meta.is_object()) {
    for (const char* key : kExcerptKeys) {
      auto it = meta.find(key);
      if (it != meta.end() && is_truthy(*it)) excerpt[key] = *it;
    }
  }
  std::string prompt = prompt_template_;
  prompt += "\n\n---\n\n## Document\n\n**id**: ";
  prompt += doc.id();
  prompt += "\n**metadata** (excerpt):\n";
  prompt += kFence;
  prompt += "json\n";
  prompt += safe_dump(excerpt);
  prompt += "\n";
  prompt += kFence;
  prompt += "\n\n**body**:\n";
  prompt += kFence;
  prompt += "\n";
  prompt += doc.text();
  prompt += "\n";
  prompt += kFence;
  prompt += "\n";
  return prompt;
}

GraphSlice GraphExtractor::extract(const Document& doc) const {
  GraphSlice det = extract_deterministic(doc);
  if (!model_ || !is_agentic_eligible(doc)) return det;

  std::optional<Value> answer;
  try {
    answer = model_(build_prompt(doc));
  } catch (const std::exception& e) {
    logger().warning("agentic extraction raised on %s: %s", doc.id(), e.what());
    return det;
  } catch (...) {
    logger().warning("agentic extraction raised on %s: %s", doc.id(), "unknown error");
    return det;
  }
  if (!answer || !answer->is_object()) {
    logger().info("agentic extraction returned no JSON for %s", doc.id());
    return det;
  }
  // An answer whose shape cannot be read loses only the model's share, never the document's
  // deterministic slice.
  GraphSlice agent;
  try {
    agent = parse_agent_output(*answer, doc.id());
  } catch (const std::exception& e) {
    logger().warning("agentic extraction raised on %s: %s", doc.id(), e.what());
    return det;
  }
  return merge(std::move(det), std::move(agent));
}

}  // namespace kesto::graph
