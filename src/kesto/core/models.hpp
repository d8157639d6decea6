#pragma once

// The plain records that subsystems hand to each other. Each is an immutable value: built with
// all its fields at once, read through accessors, compared field by field, and changed only by
// copying with a field replaced (with_*). A left-out metadata or attrs map starts empty and
// belongs to that record alone. Records may be shared between threads freely.
//
// Equality compares every field; maps compare by the value rules of value_equal (1 == 1.0,
// key order ignored).

#include <memory>
#include <string>
#include <vector>

#include "kesto/core/value.hpp"

namespace kesto {

// One source item on its way into ingestion.
class Document {
 public:
  Document(std::string id, std::string text, Metadata metadata = empty_metadata())
      : id_(std::move(id)), text_(std::move(text)), metadata_(std::move(metadata)) {}

  const std::string& id() const { return id_; }
  const std::string& text() const { return text_; }
  const Metadata& metadata() const { return metadata_; }

  Document with_text(std::string text) const { return Document(id_, std::move(text), metadata_); }
  Document with_metadata(Metadata metadata) const { return Document(id_, text_, std::move(metadata)); }

  friend bool operator==(const Document& a, const Document& b) {
    return a.id_ == b.id_ && a.text_ == b.text_ && value_equal(a.metadata_, b.metadata_);
  }

 private:
  std::string id_;
  std::string text_;
  Metadata metadata_;
};

// One piece of a document, as a pipeline hands it with its vector to a vector store.
class Chunk {
 public:
  Chunk(std::string id, std::string doc_id, std::string text, Metadata metadata = empty_metadata())
      : id_(std::move(id)), doc_id_(std::move(doc_id)), text_(std::move(text)), metadata_(std::move(metadata)) {}

  const std::string& id() const { return id_; }
  const std::string& doc_id() const { return doc_id_; }
  const std::string& text() const { return text_; }
  const Metadata& metadata() const { return metadata_; }

  Chunk with_metadata(Metadata metadata) const { return Chunk(id_, doc_id_, text_, std::move(metadata)); }

  friend bool operator==(const Chunk& a, const Chunk& b) {
    return a.id_ == b.id_ && a.doc_id_ == b.doc_id_ && a.text_ == b.text_ && value_equal(a.metadata_, b.metadata_);
  }

 private:
  std::string id_;
  std::string doc_id_;
  std::string text_;
  Metadata metadata_;
};

// One retrieval result; a larger score is a better match, on the producer's scale, which
// depends on how the hit was found:
// - vector search: the cosine similarity, 1 - cosine distance (1 for the same direction, 0 for
//   orthogonal, down to -1);
// - hybrid search: the reciprocal-rank fusion of the vector and the full-text ranking, the sum
//   of 1 / (k + rank) over the rankings that hold the chunk (k = 60), so at most 2 / 61;
// - after reranking: the cross-encoder's relevance for the query, unbounded, comparable only
//   among the hits of one query;
// - a document's own chunks (a whole-document read, no query): 0.
class Hit {
 public:
  Hit(std::string chunk_id, std::string doc_id, std::string text, double score, Metadata metadata = empty_metadata())
      : chunk_id_(std::move(chunk_id)),
        doc_id_(std::move(doc_id)),
        text_(std::move(text)),
        score_(score),
        metadata_(std::move(metadata)) {}

  const std::string& chunk_id() const { return chunk_id_; }
  const std::string& doc_id() const { return doc_id_; }
  const std::string& text() const { return text_; }
  double score() const { return score_; }
  const Metadata& metadata() const { return metadata_; }

  Hit with_score(double score) const { return Hit(chunk_id_, doc_id_, text_, score, metadata_); }
  Hit with_text(std::string text) const { return Hit(chunk_id_, doc_id_, std::move(text), score_, metadata_); }
  Hit with_metadata(Metadata metadata) const { return Hit(chunk_id_, doc_id_, text_, score_, std::move(metadata)); }

  friend bool operator==(const Hit& a, const Hit& b) {
    return a.chunk_id_ == b.chunk_id_ && a.doc_id_ == b.doc_id_ && a.text_ == b.text_ && a.score_ == b.score_ &&
           value_equal(a.metadata_, b.metadata_);
  }

 private:
  std::string chunk_id_;
  std::string doc_id_;
  std::string text_;
  double score_;
  Metadata metadata_;
};

// The answer of a pipeline query: the question as asked (before any expansion) and its hits,
// best first.
class QueryResult {
 public:
  QueryResult(std::string question, std::vector<Hit> hits) : question_(std::move(question)), hits_(std::move(hits)) {}

  const std::string& question() const { return question_; }
  const std::vector<Hit>& hits() const { return hits_; }

  QueryResult with_hits(std::vector<Hit> hits) const { return QueryResult(question_, std::move(hits)); }

  friend bool operator==(const QueryResult& a, const QueryResult& b) {
    return a.question_ == b.question_ && a.hits_ == b.hits_;
  }

 private:
  std::string question_;
  std::vector<Hit> hits_;
};

// An entity of the knowledge graph with its canonical id and type.
class GraphNode {
 public:
  GraphNode(std::string id, std::string type, std::string label, Metadata attrs = empty_metadata())
      : fields_(std::make_shared<const Fields>(
            Fields{std::move(id), std::move(type), std::move(label), std::move(attrs)})) {}
  // Copies of one node share its fields, which never change: a copy costs a reference count
  // whatever its attrs hold, and a node moved from still holds its fields.
  GraphNode(const GraphNode&) = default;
  GraphNode& operator=(const GraphNode&) = default;

  const std::string& id() const { return fields_->id; }
  const std::string& type() const { return fields_->type; }
  const std::string& label() const { return fields_->label; }
  const Metadata& attrs() const { return fields_->attrs; }

  GraphNode with_type(std::string type) const { return GraphNode(id(), std::move(type), label(), attrs()); }
  GraphNode with_label(std::string label) const { return GraphNode(id(), type(), std::move(label), attrs()); }
  GraphNode with_attrs(Metadata attrs) const { return GraphNode(id(), type(), label(), std::move(attrs)); }

  friend bool operator==(const GraphNode& a, const GraphNode& b) {
    return a.id() == b.id() && a.type() == b.type() && a.label() == b.label() && value_equal(a.attrs(), b.attrs());
  }

 private:
  struct Fields {
    std::string id;
    std::string type;
    std::string label;
    Metadata attrs;
  };
  std::shared_ptr<const Fields> fields_;
};

// A directed relationship. The graph store keys it by (from_id, to_id, type); as records, two
// edges are equal only when their attrs are equal too.
class GraphEdge {
 public:
  GraphEdge(std::string from_id, std::string to_id, std::string type, Metadata attrs = empty_metadata())
      : from_id_(std::move(from_id)), to_id_(std::move(to_id)), type_(std::move(type)), attrs_(std::move(attrs)) {}

  const std::string& from_id() const { return from_id_; }
  const std::string& to_id() const { return to_id_; }
  const std::string& type() const { return type_; }
  const Metadata& attrs() const { return attrs_; }

  GraphEdge with_type(std::string type) const { return GraphEdge(from_id_, to_id_, std::move(type), attrs_); }
  GraphEdge with_attrs(Metadata attrs) const { return GraphEdge(from_id_, to_id_, type_, std::move(attrs)); }

  friend bool operator==(const GraphEdge& a, const GraphEdge& b) {
    return a.from_id_ == b.from_id_ && a.to_id_ == b.to_id_ && a.type_ == b.type_ && value_equal(a.attrs_, b.attrs_);
  }

 private:
  std::string from_id_;
  std::string to_id_;
  std::string type_;
  Metadata attrs_;
};

}  // namespace kesto
