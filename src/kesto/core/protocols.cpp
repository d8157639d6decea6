#include "kesto/core/protocols.hpp"

#include "kesto/core/errors.hpp"

namespace kesto {

bool matches_where(const Metadata& metadata, const MetadataFilter& where) {
  static const Value kNone;
  for (auto it = where.begin(); it != where.end(); ++it) {
    auto found = metadata.find(it.key());
    const Value& actual = found == metadata.end() ? kNone : *found;
    const Value& expected = it.value();
    if (expected.is_object()) {
      if (auto in = expected.find("$in"); in != expected.end()) {
        if (!value_contains(*in, actual)) return false;
      } else if (auto ne = expected.find("$ne"); ne != expected.end()) {
        if (value_equal(actual, *ne)) return false;
      } else {
        return false;
      }
    } else if (!value_equal(actual, expected)) {
      return false;
    }
  }
  return true;
}

Value ZoneBundle::to_value() const {
  Value out = Value::object();
  out["ids"] = ids;
  Value vectors = Value::array();
  for (const auto& v : embeddings) {
    Value row = Value::array();
    for (float f : v) row.push_back(static_cast<double>(f));
    vectors.push_back(std::move(row));
  }
  out["embeddings"] = std::move(vectors);
  out["documents"] = documents;
  Value metas = Value::array();
  for (const auto& m : metadatas) metas.push_back(m);
  out["metadatas"] = std::move(metas);
  return out;
}

ZoneBundle ZoneBundle::from_value(const Value& value) {
  auto list = [&](const char* key) -> const Value& {
    if (!value.is_object() || !value.contains(key) || !value[key].is_array()) {
      throw ValueError(std::string("zone bundle needs a list under '") + key + "'");
    }
    return value[key];
  };
  ZoneBundle bundle;
  for (const auto& id : list("ids")) {
    if (!id.is_string()) throw ValueError("zone bundle ids must be texts");
    bundle.ids.push_back(id.get<std::string>());
  }
  for (const auto& row : list("embeddings")) {
    if (!row.is_array()) throw ValueError("zone bundle embeddings must be lists of numbers");
    Vector v;
    v.reserve(row.size());
    for (const auto& f : row) {
      if (!f.is_number()) throw ValueError("zone bundle embeddings must be lists of numbers");
      v.push_back(f.get<float>());
    }
    bundle.embeddings.push_back(std::move(v));
  }
  for (const auto& doc : list("documents")) {
    if (!doc.is_string()) throw ValueError("zone bundle documents must be texts");
    bundle.documents.push_back(doc.get<std::string>());
  }
  for (const auto& meta : list("metadatas")) {
    if (!meta.is_object()) throw ValueError("zone bundle metadatas must be maps");
    bundle.metadatas.push_back(meta);
  }
  std::size_t n = bundle.ids.size();
  if (bundle.embeddings.size() != n || bundle.documents.size() != n || bundle.metadatas.size() != n) {
    throw ValueError("zone bundle lists differ in length");
  }
  return bundle;
}

bool operator==(const ZoneBundle& a, const ZoneBundle& b) {
  if (a.ids != b.ids || a.embeddings != b.embeddings || a.documents != b.documents) return false;
  if (a.metadatas.size() != b.metadatas.size()) return false;
  for (std::size_t i = 0; i < a.metadatas.size(); ++i) {
    if (!value_equal(a.metadatas[i], b.metadatas[i])) return false;
  }
  return true;
}

DocumentSource documents_from(std::vector<Document> documents) {
  auto shared = std::make_shared<std::vector<Document>>(std::move(documents));
  auto index = std::make_shared<std::size_t>(0);
  return [shared, index]() -> std::optional<Document> {
    if (*index >= shared->size()) return std::nullopt;
    return (*shared)[(*index)++];
  };
}

void GraphStore::upsert_declared(const std::string&, const std::vector<DeclaredNode>& nodes,
                                 const std::vector<DeclaredEdge>& edges) {
  std::vector<GraphNode> plain_nodes;
  plain_nodes.reserve(nodes.size());
  for (const auto& n : nodes) plain_nodes.push_back(n.node);
  std::vector<GraphEdge> plain_edges;
  plain_edges.reserve(edges.size());
  for (const auto& e : edges) plain_edges.push_back(e.edge);
  if (!plain_nodes.empty()) upsert_nodes(plain_nodes);
  if (!plain_edges.empty()) upsert_edges(plain_edges);
}

std::int64_t GraphStore::prune_documents(const std::string&, const std::vector<std::string>& node_ids) {
  return delete_nodes(node_ids);
}

}  // namespace kesto
